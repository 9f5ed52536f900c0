/* A stand-in TLS library for the tests of the TLS binding: it exports the
 * entry points the binding takes from a TLS library, except SSL_certs_clear,
 * so that a binding against it stops there.  None of them is ever called.
 * Its constructor keeps the library search path as it stood while the
 * library was loaded (zelt_stub_ld_library_path, "(unset)" when unset). */
#include <stdio.h>
#include <stdlib.h>

char zelt_stub_ld_library_path[2048];

__attribute__((constructor)) static void RecordSearchPath(void) {
  const char* value = getenv("LD_LIBRARY_PATH");
  snprintf(zelt_stub_ld_library_path, sizeof zelt_stub_ld_library_path, "%s", value != NULL ? value : "(unset)");
}

#define STUB(name) \
  void name(void); \
  void name(void) {}

STUB(SSL_library_init)
STUB(SSL_load_error_strings)
STUB(ERR_load_SSL_strings)
STUB(SSLv23_client_method)
STUB(SSLv23_server_method)
STUB(SSL_CTX_new)
STUB(SSL_CTX_free)
STUB(SSL_CTX_ctrl)
STUB(SSL_CTX_set_verify)
STUB(SSL_CTX_set_verify_depth)
STUB(SSL_CTX_set1_param)
STUB(X509_check_host)
STUB(X509_check_ip_asc)
STUB(SSL_CTX_load_verify_locations)
STUB(SSL_CTX_use_certificate_chain_file)
STUB(SSL_CTX_use_PrivateKey_file)
STUB(SSL_CTX_use_RSAPrivateKey)
STUB(SSL_CTX_use_certificate)
STUB(SSL_new)
STUB(SSL_free)
STUB(SSL_set_fd)
STUB(SSL_set_rfd)
STUB(SSL_set_wfd)
STUB(SSL_ctrl)
STUB(SSL_accept)
STUB(SSL_connect)
STUB(SSL_set_connect_state)
STUB(SSL_read)
STUB(SSL_write)
STUB(SSL_pending)
STUB(SSL_shutdown)
STUB(SSL_get_error)
/* SSL_certs_clear is missing on purpose. */
STUB(SSL_set_cipher_list)
STUB(SSL_get_peer_certificate)
STUB(SSL_get_current_cipher)
STUB(SSL_CIPHER_get_name)
STUB(SSL_CIPHER_get_bits)
STUB(SSL_get_version)
STUB(SSL_get_rbio)
STUB(SSL_get_wbio)
