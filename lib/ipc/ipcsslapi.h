// The table of TLS entry points that the IPC library binds at run time.
//
// The library never links OpenSSL: the TLS binding (secipc) loads the TLS and
// crypto libraries by name and fills this table, one function pointer per
// entry point; every TLS, certificate, digest, envelope and random-number call
// of the system goes through it.  Every slot is NULL while TLS is not loaded.
// The OpenSSL objects are named by their OpenSSL structure tags only, so the
// records that hold them need no OpenSSL header.
//
// A slot carries the name and the calling form of OpenSSL 1.0.  Where a
// library exports the name no longer (OpenSSL 3), the slot holds the newer
// function of the same form (an alias) or a small adapter of the binding that
// gives the old call over the new ones; the added slots at the end hold those
// newer functions.  Several slot names are macros in OpenSSL's own headers: a
// file that includes them calls such a slot as (api->NAME)(...).
//
// On OpenSSL 3 an alias holds TLS_client_method, SSL_get1_peer_certificate,
// EVP_PKEY_get_size, OPENSSL_sk_num and the like; the adapters give library
// set-up over OPENSSL_init_ssl and OPENSSL_init_crypto, the init and cleanup
// calls of cipher and HMAC contexts as resets of contexts made with the
// added _new slots, SSLeay_version with 1.0's numbering and AES counter mode
// over CRYPTO_ctr128_encrypt.  Options go through the added
// SSL_CTX_set_options, since OpenSSL 3 ignores them in SSL_CTX_ctrl.
// ipcsslapi_test checks every slot's type against OpenSSL's own
// declarations at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct ssl_st;                 // SSL: a TLS connection
struct ssl_ctx_st;             // SSL_CTX: a TLS context
struct ssl_method_st;          // SSL_METHOD
struct ssl_cipher_st;          // SSL_CIPHER
struct bio_st;                 // BIO: an I/O object
struct bio_method_st;          // BIO_METHOD
struct x509_st;                // X509: a certificate
struct X509_name_st;           // X509_NAME
struct X509_name_entry_st;     // X509_NAME_ENTRY
struct x509_store_st;          // X509_STORE
struct x509_store_ctx_st;      // X509_STORE_CTX
struct X509_VERIFY_PARAM_st;   // X509_VERIFY_PARAM
struct stack_st_X509;          // STACK_OF(X509)
struct stack_st;               // a stack of any element (_STACK, OPENSSL_STACK)
struct asn1_string_st;         // ASN1_STRING, ASN1_TIME, ASN1_INTEGER
struct evp_pkey_st;            // EVP_PKEY
struct evp_cipher_st;          // EVP_CIPHER
struct evp_cipher_ctx_st;      // EVP_CIPHER_CTX
struct evp_md_st;              // EVP_MD
struct engine_st;              // ENGINE
struct rsa_st;                 // RSA
struct aes_key_st;             // AES_KEY
struct SHAstate_st;            // SHA_CTX
struct hmac_ctx_st;            // HMAC_CTX
struct ossl_init_settings_st;  // OPENSSL_INIT_SETTINGS
struct ossl_lib_ctx_st;        // OSSL_LIB_CTX
struct ossl_provider_st;       // OSSL_PROVIDER

// OpenSSL constants the binding and its callers use.
#define IPC_OSSL_INIT_LOAD_CRYPTO_STRINGS 0x00000002UL  // OPENSSL_init_crypto: error texts
#define IPC_OSSL_INIT_ADD_ALL_CIPHERS 0x00000004UL      // every cipher by name
#define IPC_OSSL_INIT_ADD_ALL_DIGESTS 0x00000008UL      // every digest by name
#define IPC_OSSL_INIT_LOAD_CONFIG 0x00000040UL          // the OpenSSL configuration file
#define IPC_OSSL_INIT_LOAD_SSL_STRINGS 0x00200000UL     // OPENSSL_init_ssl: TLS error texts
#define IPC_SSL_CTRL_OPTIONS 32                         // SSL_CTX_ctrl: options (OpenSSL 1.0 only)
#define IPC_SSL_CTRL_MODE 33                            // SSL_CTX_ctrl / SSL_ctrl: modes
#define IPC_BIO_C_GET_FD 105                            // BIO_ctrl: the BIO's descriptor
#define IPC_BIO_TYPE_DESCRIPTOR 0x0100                  // BIO_method_type: socket, fd, connect or accept
#define IPC_BIO_CB_RETURN 0x80                          // BIO callback: after the operation
#define IPC_BIO_C_SET_FILENAME 108                      // BIO_ctrl: open a file BIO
#define IPC_BIO_CLOSE_READ 0x03                         // BIO_CLOSE | BIO_FP_READ
#define IPC_SSL_MODE_AUTO_RETRY 0x4                     // SSL_ctrl(SSL_CTRL_MODE): retry reads and writes
#define IPC_SSL_FILETYPE_PEM 1                          // key and certificate files in PEM
#define IPC_SSL_ERROR_WANT_READ 2                       // SSL_get_error: wait for readability
#define IPC_SSL_ERROR_WANT_WRITE 3                      // SSL_get_error: wait for writability
#define IPC_SSL_VERIFY_PEER_ALL 0x7                     // PEER | FAIL_IF_NO_PEER_CERT | CLIENT_ONCE
#define IPC_X509_V_FLAGS_CRL_TRUSTED 0x800CUL           // CRL_CHECK | CRL_CHECK_ALL | TRUSTED_FIRST
#define IPC_NID_COMMON_NAME 13                          // NID_commonName
// Verification results (X509_V_ERR_*) that the TLS layer treats on their own.
#define IPC_X509_V_OK 0
#define IPC_X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT 2
#define IPC_X509_V_ERR_UNABLE_TO_GET_CRL 3
#define IPC_X509_V_ERR_CERT_HAS_EXPIRED 10
#define IPC_X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT 18
#define IPC_X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN 19
#define IPC_X509_V_ERR_CERT_CHAIN_TOO_LONG 22
#define IPC_X509_V_ERR_CERT_REVOKED 23
// Option bits of OpenSSL 1.0 for the protocol versions (the same in later
// versions except the first, which OpenSSL 1.1 and 3 give to anti-replay).
#define IPC_SSL_OP_NO_SSLv2 0x01000000UL
#define IPC_SSL_OP_NO_SSLv3 0x02000000UL
#define IPC_SSL_OP_NO_TLSv1 0x04000000UL
#define IPC_SSL_OP_NO_TLSv1_2 0x08000000UL
#define IPC_SSL_OP_NO_TLSv1_1 0x10000000UL
// Option bits of OpenSSL 1.1 and 3.
#define IPC_SSL_OP_NO_TLSv1_3 0x20000000UL             // 1.1.1 and 3: no TLS 1.3
#define IPC_SSL_OP_IGNORE_UNEXPECTED_EOF 0x80UL        // 3: a close without alert reads as the end

// Callback forms.
typedef int (*IpcSslVerifyCb)(int preverifyOk, x509_store_ctx_st* store);
typedef long (*IpcBioCallback)(bio_st* bio, int operation, const char* data, int length, long argument, long result);
typedef int IpcPemPasswordCb(char* buffer, int size, int rwflag, void* userData);
typedef void (*IpcBlock128Fn)(const unsigned char in[16], unsigned char out[16], const void* key);

struct IpcSslApi {
  // ---- TLS library: library set-up ----
  int (*SSL_library_init)(void);
  void (*SSL_load_error_strings)(void);
  int (*ERR_load_SSL_strings)(void);

  // ---- TLS library: methods and contexts ----
  const ssl_method_st* (*SSLv23_client_method)(void);
  const ssl_method_st* (*SSLv23_server_method)(void);
  ssl_ctx_st* (*SSL_CTX_new)(const ssl_method_st* method);
  void (*SSL_CTX_free)(ssl_ctx_st* ctx);
  long (*SSL_CTX_ctrl)(ssl_ctx_st* ctx, int cmd, long larg, void* parg);
  void (*SSL_CTX_set_verify)(ssl_ctx_st* ctx, int mode, IpcSslVerifyCb callback);
  void (*SSL_CTX_set_verify_depth)(ssl_ctx_st* ctx, int depth);
  int (*SSL_CTX_set1_param)(ssl_ctx_st* ctx, X509_VERIFY_PARAM_st* param);
  int (*SSL_CTX_load_verify_locations)(ssl_ctx_st* ctx, const char* file, const char* path);
  int (*SSL_CTX_use_certificate_chain_file)(ssl_ctx_st* ctx, const char* file);
  int (*SSL_CTX_use_PrivateKey_file)(ssl_ctx_st* ctx, const char* file, int type);
  int (*SSL_CTX_use_RSAPrivateKey)(ssl_ctx_st* ctx, rsa_st* rsa);
  int (*SSL_CTX_use_certificate)(ssl_ctx_st* ctx, x509_st* cert);

  // ---- TLS library: connections ----
  ssl_st* (*SSL_new)(ssl_ctx_st* ctx);
  void (*SSL_free)(ssl_st* ssl);
  int (*SSL_set_fd)(ssl_st* ssl, int fd);
  int (*SSL_set_rfd)(ssl_st* ssl, int fd);
  int (*SSL_set_wfd)(ssl_st* ssl, int fd);
  long (*SSL_ctrl)(ssl_st* ssl, int cmd, long larg, void* parg);
  int (*SSL_accept)(ssl_st* ssl);
  int (*SSL_connect)(ssl_st* ssl);
  void (*SSL_set_connect_state)(ssl_st* ssl);
  int (*SSL_read)(ssl_st* ssl, void* buffer, int size);
  int (*SSL_write)(ssl_st* ssl, const void* data, int length);
  int (*SSL_pending)(const ssl_st* ssl);
  int (*SSL_shutdown)(ssl_st* ssl);
  int (*SSL_get_error)(const ssl_st* ssl, int result);
  void (*SSL_certs_clear)(ssl_st* ssl);
  int (*SSL_set_cipher_list)(ssl_st* ssl, const char* list);

  // ---- TLS library: inspection ----
  x509_st* (*SSL_get_peer_certificate)(const ssl_st* ssl);  // a reference the caller frees
  const ssl_cipher_st* (*SSL_get_current_cipher)(const ssl_st* ssl);
  const char* (*SSL_CIPHER_get_name)(const ssl_cipher_st* cipher);
  int (*SSL_CIPHER_get_bits)(const ssl_cipher_st* cipher, int* algorithmBits);
  const char* (*SSL_get_version)(const ssl_st* ssl);
  bio_st* (*SSL_get_rbio)(const ssl_st* ssl);
  bio_st* (*SSL_get_wbio)(const ssl_st* ssl);

  // ---- crypto library: library and errors ----
  const char* (*SSLeay_version)(int type);  // 0 version, 2 cflags, 3 built on, 4 platform, 5 dir
  void (*OPENSSL_add_all_algorithms_conf)(void);
  void (*OPENSSL_add_all_algorithms_noconf)(void);
  void (*ERR_load_crypto_strings)(void);
  unsigned long (*ERR_get_error)(void);
  unsigned long (*ERR_peek_last_error)(void);
  void (*ERR_clear_error)(void);
  char* (*ERR_error_string)(unsigned long error, char* buffer);
  void (*ERR_error_string_n)(unsigned long error, char* buffer, size_t size);
  const char* (*ERR_reason_error_string)(unsigned long error);

  // ---- crypto library: I/O objects ----
  bio_st* (*BIO_new)(const bio_method_st* method);
  bio_st* (*BIO_new_mem_buf)(const void* buffer, int length);
  int (*BIO_free)(bio_st* bio);
  int (*BIO_read)(bio_st* bio, void* buffer, int size);
  int (*BIO_puts)(bio_st* bio, const char* text);
  long (*BIO_ctrl)(bio_st* bio, int cmd, long larg, void* parg);
  const bio_method_st* (*BIO_s_file)(void);
  const bio_method_st* (*BIO_s_mem)(void);
  IpcBioCallback (*BIO_get_callback)(const bio_st* bio);
  void (*BIO_set_callback)(bio_st* bio, IpcBioCallback callback);

  // ---- crypto library: certificates ----
  x509_st* (*X509_new)(void);
  void (*X509_free)(x509_st* cert);
  asn1_string_st* (*X509_get_serialNumber)(x509_st* cert);
  asn1_string_st* (*X509_gmtime_adj)(asn1_string_st* time, long seconds);
  int (*X509_set_pubkey)(x509_st* cert, evp_pkey_st* key);
  int (*X509_set_version)(x509_st* cert, long version);
  int (*X509_sign)(x509_st* cert, evp_pkey_st* key, const evp_md_st* digest);
  evp_pkey_st* (*X509_get_pubkey)(x509_st* cert);
  X509_name_st* (*X509_get_issuer_name)(const x509_st* cert);
  X509_name_st* (*X509_get_subject_name)(const x509_st* cert);
  char* (*X509_NAME_oneline)(const X509_name_st* name, char* buffer, int size);
  X509_name_entry_st* (*X509_NAME_get_entry)(const X509_name_st* name, int position);
  int (*X509_NAME_get_index_by_NID)(const X509_name_st* name, int nid, int lastPosition);
  asn1_string_st* (*X509_NAME_ENTRY_get_data)(const X509_name_entry_st* entry);
  int (*X509_digest)(const x509_st* cert, const evp_md_st* digest, unsigned char* out, unsigned int* length);
  int (*X509_cmp_time)(const asn1_string_st* time, time_t* reference);
  int (*X509_cmp_current_time)(const asn1_string_st* time);
  const char* (*X509_verify_cert_error_string)(long code);
  x509_st* (*PEM_read_X509)(FILE* file, x509_st** cert, IpcPemPasswordCb* callback, void* userData);
  x509_st* (*PEM_read_bio_X509)(bio_st* bio, x509_st** cert, IpcPemPasswordCb* callback, void* userData);
  evp_pkey_st* (*PEM_read_PrivateKey)(FILE* file, evp_pkey_st** key, IpcPemPasswordCb* callback, void* userData);

  // ---- crypto library: verification ----
  x509_store_st* (*X509_STORE_new)(void);
  void (*X509_STORE_free)(x509_store_st* store);
  int (*X509_STORE_add_cert)(x509_store_st* store, x509_st* cert);
  x509_store_ctx_st* (*X509_STORE_CTX_new)(void);
  void (*X509_STORE_CTX_free)(x509_store_ctx_st* ctx);
  int (*X509_STORE_CTX_init)(x509_store_ctx_st* ctx, x509_store_st* store, x509_st* target, stack_st_X509* untrusted);
  int (*X509_STORE_CTX_get_error)(const x509_store_ctx_st* ctx);
  void (*X509_STORE_CTX_set_error)(x509_store_ctx_st* ctx, int code);
  int (*X509_STORE_CTX_get_error_depth)(const x509_store_ctx_st* ctx);
  x509_st* (*X509_STORE_CTX_get_current_cert)(const x509_store_ctx_st* ctx);
  int (*X509_verify_cert)(x509_store_ctx_st* ctx);
  X509_VERIFY_PARAM_st* (*X509_VERIFY_PARAM_new)(void);
  void (*X509_VERIFY_PARAM_free)(X509_VERIFY_PARAM_st* param);
  int (*X509_VERIFY_PARAM_set_flags)(X509_VERIFY_PARAM_st* param, unsigned long flags);
  int (*X509_check_host)(x509_st* cert, const char* name, size_t length, unsigned int flags, char** matched);
  int (*X509_check_ip_asc)(x509_st* cert, const char* address, unsigned int flags);

  // ---- crypto library: ASN.1 values ----
  unsigned char* (*ASN1_STRING_data)(asn1_string_st* text);
  int (*ASN1_TIME_print)(bio_st* bio, const asn1_string_st* time);
  asn1_string_st* (*ASN1_TIME_set)(asn1_string_st* time, time_t value);
  int (*ASN1_INTEGER_set)(asn1_string_st* integer, long value);

  // ---- crypto library: keys ----
  evp_pkey_st* (*EVP_PKEY_new)(void);
  void (*EVP_PKEY_free)(evp_pkey_st* key);
  int (*EVP_PKEY_assign)(evp_pkey_st* key, int type, void* material);
  int (*EVP_PKEY_size)(const evp_pkey_st* key);
  int (*EVP_PKEY_type)(int type);
  rsa_st* (*RSA_generate_key)(int bits, unsigned long exponent, void (*callback)(int, int, void*), void* argument);
  void (*RSA_free)(rsa_st* rsa);

  // ---- crypto library: envelopes and ciphers ----
  int (*EVP_SealInit)(evp_cipher_ctx_st* ctx, const evp_cipher_st* cipher, unsigned char** keys, int* keyLengths,
                      unsigned char* iv, evp_pkey_st** publicKeys, int count);
  int (*EVP_SealFinal)(evp_cipher_ctx_st* ctx, unsigned char* out, int* outLength);
  int (*EVP_OpenInit)(evp_cipher_ctx_st* ctx, const evp_cipher_st* cipher, const unsigned char* key, int keyLength,
                      const unsigned char* iv, evp_pkey_st* privateKey);
  int (*EVP_OpenFinal)(evp_cipher_ctx_st* ctx, unsigned char* out, int* outLength);
  const evp_cipher_st* (*EVP_des_cbc)(void);
  // Resets a context (from EVP_CIPHER_CTX_new) to its fresh state.
  void (*EVP_CIPHER_CTX_init)(evp_cipher_ctx_st* ctx);
  // Releases what a context holds (it stays allocated); 1.
  int (*EVP_CIPHER_CTX_cleanup)(evp_cipher_ctx_st* ctx);
  int (*EVP_CIPHER_CTX_block_size)(const evp_cipher_ctx_st* ctx);
  int (*EVP_EncryptUpdate)(evp_cipher_ctx_st* ctx, unsigned char* out, int* outLength, const unsigned char* in,
                           int inLength);
  int (*EVP_DecryptUpdate)(evp_cipher_ctx_st* ctx, unsigned char* out, int* outLength, const unsigned char* in,
                           int inLength);
  int (*AES_set_encrypt_key)(const unsigned char* key, const int bits, aes_key_st* schedule);
  int (*AES_set_decrypt_key)(const unsigned char* key, const int bits, aes_key_st* schedule);
  void (*AES_ecb_encrypt)(const unsigned char* in, unsigned char* out, const aes_key_st* schedule, const int encrypt);
  void (*AES_ctr128_encrypt)(const unsigned char* in, unsigned char* out, size_t length, const aes_key_st* schedule,
                             unsigned char ivec[16], unsigned char ecountBuf[16], unsigned int* num);

  // ---- crypto library: digests and MACs ----
  const evp_md_st* (*EVP_md5)(void);
  const evp_md_st* (*EVP_sha256)(void);
  const evp_md_st* (*EVP_get_digestbyname)(const char* name);
  int (*SHA1_Init)(SHAstate_st* ctx);
  int (*SHA1_Update)(SHAstate_st* ctx, const void* data, size_t length);
  int (*SHA1_Final)(unsigned char* out, SHAstate_st* ctx);
  // Resets a context (from HMAC_CTX_new) to its fresh state.
  void (*HMAC_CTX_init)(hmac_ctx_st* ctx);
  // Releases what a context holds (it stays allocated).
  void (*HMAC_CTX_cleanup)(hmac_ctx_st* ctx);
  int (*HMAC_Init_ex)(hmac_ctx_st* ctx, const void* key, int keyLength, const evp_md_st* digest, engine_st* engine);
  int (*HMAC_Update)(hmac_ctx_st* ctx, const unsigned char* data, size_t length);
  int (*HMAC_Final)(hmac_ctx_st* ctx, unsigned char* out, unsigned int* length);

  // ---- crypto library: random numbers and stacks ----
  int (*RAND_bytes)(unsigned char* buffer, int count);
  int (*RAND_pseudo_bytes)(unsigned char* buffer, int count);
  int (*sk_num)(const stack_st* stack);
  void* (*sk_value)(const stack_st* stack, int index);

  // ---- added slots (newer libraries; NULL where a library lacks them) ----
  // SSL_CTX_set_options: the options of a context (OpenSSL 3 no longer takes
  // them through SSL_CTX_ctrl); over SSL_CTX_ctrl where it is not exported.
  // Never NULL after a complete binding.
  uint64_t (*SSL_CTX_set_options)(ssl_ctx_st* ctx, uint64_t options);
  int (*OPENSSL_init_ssl)(uint64_t options, const ossl_init_settings_st* settings);
  int (*OPENSSL_init_crypto)(uint64_t options, const ossl_init_settings_st* settings);
  evp_cipher_ctx_st* (*EVP_CIPHER_CTX_new)(void);
  void (*EVP_CIPHER_CTX_free)(evp_cipher_ctx_st* ctx);
  int (*EVP_CIPHER_CTX_reset)(evp_cipher_ctx_st* ctx);
  hmac_ctx_st* (*HMAC_CTX_new)(void);
  void (*HMAC_CTX_free)(hmac_ctx_st* ctx);
  int (*HMAC_CTX_reset)(hmac_ctx_st* ctx);
  void (*CRYPTO_ctr128_encrypt)(const unsigned char* in, unsigned char* out, size_t length, const void* key,
                                unsigned char ivec[16], unsigned char ecountBuf[16], unsigned int* num,
                                IpcBlock128Fn block);
  void (*AES_encrypt)(const unsigned char* in, unsigned char* out, const aes_key_st* schedule);
  const char* (*OpenSSL_version)(int type);  // 0 version, 1 cflags, 2 built on, 3 platform, 4 dir
  const char* (*BIO_method_name)(const bio_st* bio);
  int (*BIO_method_type)(const bio_st* bio);
  ossl_provider_st* (*OSSL_PROVIDER_load)(ossl_lib_ctx_st* libctx, const char* name);
  // The validity times of a certificate (OpenSSL 1.0 reads them from the
  // structure; NULL there).
  const asn1_string_st* (*X509_get0_notBefore)(const x509_st* cert);
  const asn1_string_st* (*X509_get0_notAfter)(const x509_st* cert);
  // The protocol number of a connection (0x303 for TLS 1.2).
  int (*SSL_version)(const ssl_st* ssl);
};

// The TLS part of the process-wide IPC settings (IpcGlobal::tls).
struct IpcSslState {
  void* hlibssl;          // the loaded TLS library, NULL when not loaded
  void* hlibcrypto;       // the loaded crypto library, NULL when not loaded
  void* hlibgcc;          // the optional compiler support library
  int32_t sslRefCount;    // TLS set-ups not yet released; never below 0
  int32_t sslInitResult;  // 0 binding complete, -2 failed; returned again by later set-ups
  IpcSslApi api;          // the bound entry points
};
