// The version line of an agent, as -version and a bare call print it; both
// agent sides print it through their own OptPrintVersion.
#pragma once

// Makes `program` the context's program name and prints the product's
// version line with the installed patch level ("<product> <version>:
// <program>, internal build <n>, built on <date>") and a newline on standard
// output, flushed.
void DaPrintVersion(const char* program);
