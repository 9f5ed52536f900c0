// The per-context record of the parse library (slot 10): the token
// scanner's state and the index vector that a running IVecSort orders.
//
// `token` always points at the current token's text: the inline buffer, or
// the heap buffer once a quoted string outgrows it.  The heap buffers belong
// to the record and are freed by ParserPtdRelease when the context's slots
// are released.
#pragma once

#include <cstdint>

#include "cmn/container/ivecrec.h"
#include "cmn/core/ctx.h"

// Size of the inline token buffer; a token holds at most one byte less.
#define PARSER_TOKEN_INLINE 131072

struct ParserPtd {
  int32_t mode;                    // scanner mode: 1 = option-list syntax
  char tokenInline[PARSER_TOKEN_INLINE];
  char* token;                     // current token text (inline or heap buffer)
  char* tokenHeap;                 // heap buffer of a long quoted string, or NULL
  int32_t tokenHeapSize;           // bytes allocated in tokenHeap
  int32_t colonInWord;             // ':' belongs to words (set from the mode per token)
  int32_t endAtEqual;              // '=' ends a word
  int32_t endAtComma;              // ',' ends a word
  int32_t endAtParen;              // '(' and ')' end a word
  char* extraBuffer1;              // further heap buffers, freed on release
  char* extraBuffer2;
  IVec* sortVec;                   // the vector of the running IVecSort
};

// Descriptor of slot 10 (name "ParserPtd", static block, destroy hook).
extern const PtdDescriptor ParserPtdDescriptor;

// The record of the current context, created on first use; NULL only when
// the context has no slot table.
ParserPtd* ParserGetPtd(void);

// Destroy hook: frees the heap token buffer and the two further buffers of
// the record and points the token back at the inline buffer.
void ParserPtdRelease(void* instance, int slot);
