// The forms of the TLS binding's slots against OpenSSL's own declarations on
// this machine: every slot whose name (or newer name) is a function of
// OpenSSL 3 has that function's type.  The slot types are taken before
// OpenSSL's headers are read, since several slot names are macros there.
// Nothing here links OpenSSL.
#include "ipc/ipcsslapi.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace slots {
using Slot_SSL_library_init = decltype(IpcSslApi::SSL_library_init);
using Slot_SSL_load_error_strings = decltype(IpcSslApi::SSL_load_error_strings);
using Slot_ERR_load_SSL_strings = decltype(IpcSslApi::ERR_load_SSL_strings);
using Slot_SSLv23_client_method = decltype(IpcSslApi::SSLv23_client_method);
using Slot_SSLv23_server_method = decltype(IpcSslApi::SSLv23_server_method);
using Slot_SSL_CTX_new = decltype(IpcSslApi::SSL_CTX_new);
using Slot_SSL_CTX_free = decltype(IpcSslApi::SSL_CTX_free);
using Slot_SSL_CTX_ctrl = decltype(IpcSslApi::SSL_CTX_ctrl);
using Slot_SSL_CTX_set_verify = decltype(IpcSslApi::SSL_CTX_set_verify);
using Slot_SSL_CTX_set_verify_depth = decltype(IpcSslApi::SSL_CTX_set_verify_depth);
using Slot_SSL_CTX_set1_param = decltype(IpcSslApi::SSL_CTX_set1_param);
using Slot_SSL_CTX_load_verify_locations = decltype(IpcSslApi::SSL_CTX_load_verify_locations);
using Slot_SSL_CTX_use_certificate_chain_file = decltype(IpcSslApi::SSL_CTX_use_certificate_chain_file);
using Slot_SSL_CTX_use_PrivateKey_file = decltype(IpcSslApi::SSL_CTX_use_PrivateKey_file);
using Slot_SSL_CTX_use_RSAPrivateKey = decltype(IpcSslApi::SSL_CTX_use_RSAPrivateKey);
using Slot_SSL_CTX_use_certificate = decltype(IpcSslApi::SSL_CTX_use_certificate);
using Slot_SSL_new = decltype(IpcSslApi::SSL_new);
using Slot_SSL_free = decltype(IpcSslApi::SSL_free);
using Slot_SSL_set_fd = decltype(IpcSslApi::SSL_set_fd);
using Slot_SSL_set_rfd = decltype(IpcSslApi::SSL_set_rfd);
using Slot_SSL_set_wfd = decltype(IpcSslApi::SSL_set_wfd);
using Slot_SSL_ctrl = decltype(IpcSslApi::SSL_ctrl);
using Slot_SSL_accept = decltype(IpcSslApi::SSL_accept);
using Slot_SSL_connect = decltype(IpcSslApi::SSL_connect);
using Slot_SSL_set_connect_state = decltype(IpcSslApi::SSL_set_connect_state);
using Slot_SSL_read = decltype(IpcSslApi::SSL_read);
using Slot_SSL_write = decltype(IpcSslApi::SSL_write);
using Slot_SSL_pending = decltype(IpcSslApi::SSL_pending);
using Slot_SSL_shutdown = decltype(IpcSslApi::SSL_shutdown);
using Slot_SSL_get_error = decltype(IpcSslApi::SSL_get_error);
using Slot_SSL_certs_clear = decltype(IpcSslApi::SSL_certs_clear);
using Slot_SSL_set_cipher_list = decltype(IpcSslApi::SSL_set_cipher_list);
using Slot_SSL_get_peer_certificate = decltype(IpcSslApi::SSL_get_peer_certificate);
using Slot_SSL_get_current_cipher = decltype(IpcSslApi::SSL_get_current_cipher);
using Slot_SSL_CIPHER_get_name = decltype(IpcSslApi::SSL_CIPHER_get_name);
using Slot_SSL_CIPHER_get_bits = decltype(IpcSslApi::SSL_CIPHER_get_bits);
using Slot_SSL_get_version = decltype(IpcSslApi::SSL_get_version);
using Slot_SSL_get_rbio = decltype(IpcSslApi::SSL_get_rbio);
using Slot_SSL_get_wbio = decltype(IpcSslApi::SSL_get_wbio);
using Slot_SSLeay_version = decltype(IpcSslApi::SSLeay_version);
using Slot_OPENSSL_add_all_algorithms_conf = decltype(IpcSslApi::OPENSSL_add_all_algorithms_conf);
using Slot_OPENSSL_add_all_algorithms_noconf = decltype(IpcSslApi::OPENSSL_add_all_algorithms_noconf);
using Slot_ERR_load_crypto_strings = decltype(IpcSslApi::ERR_load_crypto_strings);
using Slot_ERR_get_error = decltype(IpcSslApi::ERR_get_error);
using Slot_ERR_peek_last_error = decltype(IpcSslApi::ERR_peek_last_error);
using Slot_ERR_clear_error = decltype(IpcSslApi::ERR_clear_error);
using Slot_ERR_error_string = decltype(IpcSslApi::ERR_error_string);
using Slot_ERR_error_string_n = decltype(IpcSslApi::ERR_error_string_n);
using Slot_ERR_reason_error_string = decltype(IpcSslApi::ERR_reason_error_string);
using Slot_BIO_new = decltype(IpcSslApi::BIO_new);
using Slot_BIO_new_mem_buf = decltype(IpcSslApi::BIO_new_mem_buf);
using Slot_BIO_free = decltype(IpcSslApi::BIO_free);
using Slot_BIO_read = decltype(IpcSslApi::BIO_read);
using Slot_BIO_puts = decltype(IpcSslApi::BIO_puts);
using Slot_BIO_ctrl = decltype(IpcSslApi::BIO_ctrl);
using Slot_BIO_s_file = decltype(IpcSslApi::BIO_s_file);
using Slot_BIO_s_mem = decltype(IpcSslApi::BIO_s_mem);
using Slot_BIO_get_callback = decltype(IpcSslApi::BIO_get_callback);
using Slot_BIO_set_callback = decltype(IpcSslApi::BIO_set_callback);
using Slot_X509_new = decltype(IpcSslApi::X509_new);
using Slot_X509_free = decltype(IpcSslApi::X509_free);
using Slot_X509_get_serialNumber = decltype(IpcSslApi::X509_get_serialNumber);
using Slot_X509_gmtime_adj = decltype(IpcSslApi::X509_gmtime_adj);
using Slot_X509_set_pubkey = decltype(IpcSslApi::X509_set_pubkey);
using Slot_X509_set_version = decltype(IpcSslApi::X509_set_version);
using Slot_X509_sign = decltype(IpcSslApi::X509_sign);
using Slot_X509_get_pubkey = decltype(IpcSslApi::X509_get_pubkey);
using Slot_X509_get_issuer_name = decltype(IpcSslApi::X509_get_issuer_name);
using Slot_X509_get_subject_name = decltype(IpcSslApi::X509_get_subject_name);
using Slot_X509_NAME_oneline = decltype(IpcSslApi::X509_NAME_oneline);
using Slot_X509_NAME_get_entry = decltype(IpcSslApi::X509_NAME_get_entry);
using Slot_X509_NAME_get_index_by_NID = decltype(IpcSslApi::X509_NAME_get_index_by_NID);
using Slot_X509_NAME_ENTRY_get_data = decltype(IpcSslApi::X509_NAME_ENTRY_get_data);
using Slot_X509_digest = decltype(IpcSslApi::X509_digest);
using Slot_X509_cmp_time = decltype(IpcSslApi::X509_cmp_time);
using Slot_X509_cmp_current_time = decltype(IpcSslApi::X509_cmp_current_time);
using Slot_X509_verify_cert_error_string = decltype(IpcSslApi::X509_verify_cert_error_string);
using Slot_PEM_read_X509 = decltype(IpcSslApi::PEM_read_X509);
using Slot_PEM_read_bio_X509 = decltype(IpcSslApi::PEM_read_bio_X509);
using Slot_PEM_read_PrivateKey = decltype(IpcSslApi::PEM_read_PrivateKey);
using Slot_X509_STORE_new = decltype(IpcSslApi::X509_STORE_new);
using Slot_X509_STORE_free = decltype(IpcSslApi::X509_STORE_free);
using Slot_X509_STORE_add_cert = decltype(IpcSslApi::X509_STORE_add_cert);
using Slot_X509_STORE_CTX_new = decltype(IpcSslApi::X509_STORE_CTX_new);
using Slot_X509_STORE_CTX_free = decltype(IpcSslApi::X509_STORE_CTX_free);
using Slot_X509_STORE_CTX_init = decltype(IpcSslApi::X509_STORE_CTX_init);
using Slot_X509_STORE_CTX_get_error = decltype(IpcSslApi::X509_STORE_CTX_get_error);
using Slot_X509_STORE_CTX_set_error = decltype(IpcSslApi::X509_STORE_CTX_set_error);
using Slot_X509_STORE_CTX_get_error_depth = decltype(IpcSslApi::X509_STORE_CTX_get_error_depth);
using Slot_X509_STORE_CTX_get_current_cert = decltype(IpcSslApi::X509_STORE_CTX_get_current_cert);
using Slot_X509_verify_cert = decltype(IpcSslApi::X509_verify_cert);
using Slot_X509_VERIFY_PARAM_new = decltype(IpcSslApi::X509_VERIFY_PARAM_new);
using Slot_X509_VERIFY_PARAM_free = decltype(IpcSslApi::X509_VERIFY_PARAM_free);
using Slot_X509_VERIFY_PARAM_set_flags = decltype(IpcSslApi::X509_VERIFY_PARAM_set_flags);
using Slot_X509_check_host = decltype(IpcSslApi::X509_check_host);
using Slot_X509_check_ip_asc = decltype(IpcSslApi::X509_check_ip_asc);
using Slot_ASN1_STRING_data = decltype(IpcSslApi::ASN1_STRING_data);
using Slot_ASN1_TIME_print = decltype(IpcSslApi::ASN1_TIME_print);
using Slot_ASN1_TIME_set = decltype(IpcSslApi::ASN1_TIME_set);
using Slot_ASN1_INTEGER_set = decltype(IpcSslApi::ASN1_INTEGER_set);
using Slot_EVP_PKEY_new = decltype(IpcSslApi::EVP_PKEY_new);
using Slot_EVP_PKEY_free = decltype(IpcSslApi::EVP_PKEY_free);
using Slot_EVP_PKEY_assign = decltype(IpcSslApi::EVP_PKEY_assign);
using Slot_EVP_PKEY_size = decltype(IpcSslApi::EVP_PKEY_size);
using Slot_EVP_PKEY_type = decltype(IpcSslApi::EVP_PKEY_type);
using Slot_RSA_generate_key = decltype(IpcSslApi::RSA_generate_key);
using Slot_RSA_free = decltype(IpcSslApi::RSA_free);
using Slot_EVP_SealInit = decltype(IpcSslApi::EVP_SealInit);
using Slot_EVP_SealFinal = decltype(IpcSslApi::EVP_SealFinal);
using Slot_EVP_OpenInit = decltype(IpcSslApi::EVP_OpenInit);
using Slot_EVP_OpenFinal = decltype(IpcSslApi::EVP_OpenFinal);
using Slot_EVP_des_cbc = decltype(IpcSslApi::EVP_des_cbc);
using Slot_EVP_CIPHER_CTX_init = decltype(IpcSslApi::EVP_CIPHER_CTX_init);
using Slot_EVP_CIPHER_CTX_cleanup = decltype(IpcSslApi::EVP_CIPHER_CTX_cleanup);
using Slot_EVP_CIPHER_CTX_block_size = decltype(IpcSslApi::EVP_CIPHER_CTX_block_size);
using Slot_EVP_EncryptUpdate = decltype(IpcSslApi::EVP_EncryptUpdate);
using Slot_EVP_DecryptUpdate = decltype(IpcSslApi::EVP_DecryptUpdate);
using Slot_AES_set_encrypt_key = decltype(IpcSslApi::AES_set_encrypt_key);
using Slot_AES_set_decrypt_key = decltype(IpcSslApi::AES_set_decrypt_key);
using Slot_AES_ecb_encrypt = decltype(IpcSslApi::AES_ecb_encrypt);
using Slot_AES_ctr128_encrypt = decltype(IpcSslApi::AES_ctr128_encrypt);
using Slot_EVP_md5 = decltype(IpcSslApi::EVP_md5);
using Slot_EVP_sha256 = decltype(IpcSslApi::EVP_sha256);
using Slot_EVP_get_digestbyname = decltype(IpcSslApi::EVP_get_digestbyname);
using Slot_SHA1_Init = decltype(IpcSslApi::SHA1_Init);
using Slot_SHA1_Update = decltype(IpcSslApi::SHA1_Update);
using Slot_SHA1_Final = decltype(IpcSslApi::SHA1_Final);
using Slot_HMAC_CTX_init = decltype(IpcSslApi::HMAC_CTX_init);
using Slot_HMAC_CTX_cleanup = decltype(IpcSslApi::HMAC_CTX_cleanup);
using Slot_HMAC_Init_ex = decltype(IpcSslApi::HMAC_Init_ex);
using Slot_HMAC_Update = decltype(IpcSslApi::HMAC_Update);
using Slot_HMAC_Final = decltype(IpcSslApi::HMAC_Final);
using Slot_RAND_bytes = decltype(IpcSslApi::RAND_bytes);
using Slot_RAND_pseudo_bytes = decltype(IpcSslApi::RAND_pseudo_bytes);
using Slot_sk_num = decltype(IpcSslApi::sk_num);
using Slot_sk_value = decltype(IpcSslApi::sk_value);
using Slot_SSL_CTX_set_options = decltype(IpcSslApi::SSL_CTX_set_options);
using Slot_OPENSSL_init_ssl = decltype(IpcSslApi::OPENSSL_init_ssl);
using Slot_OPENSSL_init_crypto = decltype(IpcSslApi::OPENSSL_init_crypto);
using Slot_EVP_CIPHER_CTX_new = decltype(IpcSslApi::EVP_CIPHER_CTX_new);
using Slot_EVP_CIPHER_CTX_free = decltype(IpcSslApi::EVP_CIPHER_CTX_free);
using Slot_EVP_CIPHER_CTX_reset = decltype(IpcSslApi::EVP_CIPHER_CTX_reset);
using Slot_HMAC_CTX_new = decltype(IpcSslApi::HMAC_CTX_new);
using Slot_HMAC_CTX_free = decltype(IpcSslApi::HMAC_CTX_free);
using Slot_HMAC_CTX_reset = decltype(IpcSslApi::HMAC_CTX_reset);
using Slot_CRYPTO_ctr128_encrypt = decltype(IpcSslApi::CRYPTO_ctr128_encrypt);
using Slot_AES_encrypt = decltype(IpcSslApi::AES_encrypt);
using Slot_OpenSSL_version = decltype(IpcSslApi::OpenSSL_version);
using Slot_BIO_method_name = decltype(IpcSslApi::BIO_method_name);
using Slot_BIO_method_type = decltype(IpcSslApi::BIO_method_type);
using Slot_OSSL_PROVIDER_load = decltype(IpcSslApi::OSSL_PROVIDER_load);
using Slot_X509_get0_notBefore = decltype(IpcSslApi::X509_get0_notBefore);
using Slot_X509_get0_notAfter = decltype(IpcSslApi::X509_get0_notAfter);
using Slot_SSL_version = decltype(IpcSslApi::SSL_version);
}  // namespace slots

// Every declaration, the deprecated ones included.
#define OPENSSL_API_COMPAT 0x00908000L
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/modes.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

namespace slots {
// Each assertion compares a slot's pointer type with the address type of OpenSSL's own function,
// so a difference in the return type, a parameter or a pointee's const stops the build and prints
// the slot's name. The address sits inside decltype, which is never evaluated, so no symbol has to
// be linked. SSL_library_init and SSL_load_error_strings have no line here because OpenSSL 3
// declares them as macros over OPENSSL_init_ssl, which leaves no function to take a type from.
static_assert(std::is_same_v<Slot_ERR_load_SSL_strings, decltype(&::ERR_load_SSL_strings)>, "ERR_load_SSL_strings");
// In OpenSSL 3's headers SSLv23_client_method is a macro that turns into TLS_client_method, so the
// slot is checked against the newer name. Writing decltype(IpcSslApi::SSLv23_client_method) at
// this point would look for a member called TLS_client_method and fail. The Slot_ alias was taken
// before the headers and is a single token of its own, so the macro does not touch it.
static_assert(std::is_same_v<Slot_SSLv23_client_method, decltype(&::TLS_client_method)>, "SSLv23_client_method");
static_assert(std::is_same_v<Slot_SSLv23_server_method, decltype(&::TLS_server_method)>, "SSLv23_server_method");
static_assert(std::is_same_v<Slot_SSL_CTX_new, decltype(&::SSL_CTX_new)>, "SSL_CTX_new");
static_assert(std::is_same_v<Slot_SSL_CTX_free, decltype(&::SSL_CTX_free)>, "SSL_CTX_free");
// The command travels as an int and its argument as a long, so this one form serves many settings.
// The compiler sees the same type whatever command is passed, which is why the command numbers are
// compared by value in the test at the end.
static_assert(std::is_same_v<Slot_SSL_CTX_ctrl, decltype(&::SSL_CTX_ctrl)>, "SSL_CTX_ctrl");
static_assert(std::is_same_v<Slot_SSL_CTX_set_verify, decltype(&::SSL_CTX_set_verify)>, "SSL_CTX_set_verify");
static_assert(std::is_same_v<Slot_SSL_CTX_set_verify_depth, decltype(&::SSL_CTX_set_verify_depth)>, "SSL_CTX_set_verify_depth");
static_assert(std::is_same_v<Slot_SSL_CTX_set1_param, decltype(&::SSL_CTX_set1_param)>, "SSL_CTX_set1_param");
static_assert(std::is_same_v<Slot_SSL_CTX_load_verify_locations, decltype(&::SSL_CTX_load_verify_locations)>, "SSL_CTX_load_verify_locations");
// The chain file call has no type argument because it reads PEM, while the private key call next
// to it is told the format, for which the header offers IPC_SSL_FILETYPE_PEM. A change to one form
// must not be copied to the other.
static_assert(std::is_same_v<Slot_SSL_CTX_use_certificate_chain_file, decltype(&::SSL_CTX_use_certificate_chain_file)>, "SSL_CTX_use_certificate_chain_file");
static_assert(std::is_same_v<Slot_SSL_CTX_use_PrivateKey_file, decltype(&::SSL_CTX_use_PrivateKey_file)>, "SSL_CTX_use_PrivateKey_file");
// OpenSSL 3 counts this call as deprecated. The two macros defined ahead of the includes ask for
// deprecated declarations and silence their warnings; without a declaration this line could not
// compile.
static_assert(std::is_same_v<Slot_SSL_CTX_use_RSAPrivateKey, decltype(&::SSL_CTX_use_RSAPrivateKey)>, "SSL_CTX_use_RSAPrivateKey");
static_assert(std::is_same_v<Slot_SSL_CTX_use_certificate, decltype(&::SSL_CTX_use_certificate)>, "SSL_CTX_use_certificate");
static_assert(std::is_same_v<Slot_SSL_new, decltype(&::SSL_new)>, "SSL_new");
static_assert(std::is_same_v<Slot_SSL_free, decltype(&::SSL_free)>, "SSL_free");
// The three descriptor calls share one type, as do SSL_accept, SSL_connect and SSL_shutdown. Type
// equality therefore proves the calling form and not which function a slot is filled with; the
// name used when the slot is bound has to be right by itself.
static_assert(std::is_same_v<Slot_SSL_set_fd, decltype(&::SSL_set_fd)>, "SSL_set_fd");
static_assert(std::is_same_v<Slot_SSL_set_rfd, decltype(&::SSL_set_rfd)>, "SSL_set_rfd");
static_assert(std::is_same_v<Slot_SSL_set_wfd, decltype(&::SSL_set_wfd)>, "SSL_set_wfd");
static_assert(std::is_same_v<Slot_SSL_ctrl, decltype(&::SSL_ctrl)>, "SSL_ctrl");
static_assert(std::is_same_v<Slot_SSL_accept, decltype(&::SSL_accept)>, "SSL_accept");
static_assert(std::is_same_v<Slot_SSL_connect, decltype(&::SSL_connect)>, "SSL_connect");
static_assert(std::is_same_v<Slot_SSL_set_connect_state, decltype(&::SSL_set_connect_state)>, "SSL_set_connect_state");
static_assert(std::is_same_v<Slot_SSL_read, decltype(&::SSL_read)>, "SSL_read");
static_assert(std::is_same_v<Slot_SSL_write, decltype(&::SSL_write)>, "SSL_write");
static_assert(std::is_same_v<Slot_SSL_pending, decltype(&::SSL_pending)>, "SSL_pending");
static_assert(std::is_same_v<Slot_SSL_shutdown, decltype(&::SSL_shutdown)>, "SSL_shutdown");
// The result argument is the return value of the SSL call just made on the same connection.
// OpenSSL also looks at the thread's error queue to answer, so old entries should be cleared
// before that call, and the question must be asked before another OpenSSL call on the thread
// changes the queue.
static_assert(std::is_same_v<Slot_SSL_get_error, decltype(&::SSL_get_error)>, "SSL_get_error");
static_assert(std::is_same_v<Slot_SSL_certs_clear, decltype(&::SSL_certs_clear)>, "SSL_certs_clear");
static_assert(std::is_same_v<Slot_SSL_set_cipher_list, decltype(&::SSL_set_cipher_list)>, "SSL_set_cipher_list");
// The get1 function is the right partner because it hands out a reference that the caller frees,
// as the slot promises. OpenSSL 3 also has SSL_get0_peer_certificate with exactly the same type
// but without the added reference; binding that one would pass this check and make the caller's
// X509_free release a certificate the connection still uses.
static_assert(std::is_same_v<Slot_SSL_get_peer_certificate, decltype(&::SSL_get1_peer_certificate)>, "SSL_get_peer_certificate");
static_assert(std::is_same_v<Slot_SSL_get_current_cipher, decltype(&::SSL_get_current_cipher)>, "SSL_get_current_cipher");
static_assert(std::is_same_v<Slot_SSL_CIPHER_get_name, decltype(&::SSL_CIPHER_get_name)>, "SSL_CIPHER_get_name");
static_assert(std::is_same_v<Slot_SSL_CIPHER_get_bits, decltype(&::SSL_CIPHER_get_bits)>, "SSL_CIPHER_get_bits");
static_assert(std::is_same_v<Slot_SSL_get_version, decltype(&::SSL_get_version)>, "SSL_get_version");
static_assert(std::is_same_v<Slot_SSL_get_rbio, decltype(&::SSL_get_rbio)>, "SSL_get_rbio");
static_assert(std::is_same_v<Slot_SSL_get_wbio, decltype(&::SSL_get_wbio)>, "SSL_get_wbio");
// Only the form is equal here, not the meaning of the argument. By the header's numbering, 3 asks
// SSLeay_version for the build date but asks OpenSSL_version for the platform, so the slot needs
// an adapter that maps 3 to 2. A plain alias would pass this assertion and return the wrong text
// for the numbers above 0.
static_assert(std::is_same_v<Slot_SSLeay_version, decltype(&::OpenSSL_version)>, "SSLeay_version");
// The two OPENSSL_add_all_algorithms calls and ERR_load_crypto_strings come before this slot in
// the table but are not asserted, since OpenSSL 3 has them as macros over OPENSSL_init_crypto.
// That function's form is checked further down instead.
static_assert(std::is_same_v<Slot_ERR_get_error, decltype(&::ERR_get_error)>, "ERR_get_error");
// Peeking has the same type as ERR_get_error but leaves the entry in the queue and looks at the
// newest one, while ERR_get_error removes the oldest. Exchanging the two would compile and change
// which error gets reported.
static_assert(std::is_same_v<Slot_ERR_peek_last_error, decltype(&::ERR_peek_last_error)>, "ERR_peek_last_error");
static_assert(std::is_same_v<Slot_ERR_clear_error, decltype(&::ERR_clear_error)>, "ERR_clear_error");
static_assert(std::is_same_v<Slot_ERR_error_string, decltype(&::ERR_error_string)>, "ERR_error_string");
static_assert(std::is_same_v<Slot_ERR_error_string_n, decltype(&::ERR_error_string_n)>, "ERR_error_string_n");
static_assert(std::is_same_v<Slot_ERR_reason_error_string, decltype(&::ERR_reason_error_string)>, "ERR_reason_error_string");
static_assert(std::is_same_v<Slot_BIO_new, decltype(&::BIO_new)>, "BIO_new");
static_assert(std::is_same_v<Slot_BIO_new_mem_buf, decltype(&::BIO_new_mem_buf)>, "BIO_new_mem_buf");
static_assert(std::is_same_v<Slot_BIO_free, decltype(&::BIO_free)>, "BIO_free");
static_assert(std::is_same_v<Slot_BIO_read, decltype(&::BIO_read)>, "BIO_read");
static_assert(std::is_same_v<Slot_BIO_puts, decltype(&::BIO_puts)>, "BIO_puts");
static_assert(std::is_same_v<Slot_BIO_ctrl, decltype(&::BIO_ctrl)>, "BIO_ctrl");
static_assert(std::is_same_v<Slot_BIO_s_file, decltype(&::BIO_s_file)>, "BIO_s_file");
static_assert(std::is_same_v<Slot_BIO_s_mem, decltype(&::BIO_s_mem)>, "BIO_s_mem");
// The return type is the callback pointer itself, so this line and the next depend on
// IpcBioCallback being OpenSSL's six-argument form. If that typedef drifts, these two fail
// together with the BIO_callback_fn assertion near the end, and the typedef is the place to look.
static_assert(std::is_same_v<Slot_BIO_get_callback, decltype(&::BIO_get_callback)>, "BIO_get_callback");
static_assert(std::is_same_v<Slot_BIO_set_callback, decltype(&::BIO_set_callback)>, "BIO_set_callback");
static_assert(std::is_same_v<Slot_X509_new, decltype(&::X509_new)>, "X509_new");
static_assert(std::is_same_v<Slot_X509_free, decltype(&::X509_free)>, "X509_free");
// OpenSSL's ASN1_INTEGER, ASN1_TIME and ASN1_STRING are typedefs of one structure, asn1_string_st,
// which is why the slots can name the tag alone and still match. The price is that the compiler
// cannot tell a serial number from a time when a caller passes the wrong one.
static_assert(std::is_same_v<Slot_X509_get_serialNumber, decltype(&::X509_get_serialNumber)>, "X509_get_serialNumber");
static_assert(std::is_same_v<Slot_X509_gmtime_adj, decltype(&::X509_gmtime_adj)>, "X509_gmtime_adj");
static_assert(std::is_same_v<Slot_X509_set_pubkey, decltype(&::X509_set_pubkey)>, "X509_set_pubkey");
static_assert(std::is_same_v<Slot_X509_set_version, decltype(&::X509_set_version)>, "X509_set_version");
static_assert(std::is_same_v<Slot_X509_sign, decltype(&::X509_sign)>, "X509_sign");
// The key comes back with its own reference and has to go to EVP_PKEY_free. The issuer and subject
// names of the next two slots are different: they point into the certificate, must not be freed,
// and are gone once the certificate is.
static_assert(std::is_same_v<Slot_X509_get_pubkey, decltype(&::X509_get_pubkey)>, "X509_get_pubkey");
static_assert(std::is_same_v<Slot_X509_get_issuer_name, decltype(&::X509_get_issuer_name)>, "X509_get_issuer_name");
static_assert(std::is_same_v<Slot_X509_get_subject_name, decltype(&::X509_get_subject_name)>, "X509_get_subject_name");
static_assert(std::is_same_v<Slot_X509_NAME_oneline, decltype(&::X509_NAME_oneline)>, "X509_NAME_oneline");
static_assert(std::is_same_v<Slot_X509_NAME_get_entry, decltype(&::X509_NAME_get_entry)>, "X509_NAME_get_entry");
// The search starts after lastPosition, so a first search passes -1; passing 0 would skip the
// first entry of the name. The index found goes to X509_NAME_get_entry, the entry to
// X509_NAME_ENTRY_get_data, and a negative index means that the name has no such entry and must
// not be passed on.
static_assert(std::is_same_v<Slot_X509_NAME_get_index_by_NID, decltype(&::X509_NAME_get_index_by_NID)>, "X509_NAME_get_index_by_NID");
static_assert(std::is_same_v<Slot_X509_NAME_ENTRY_get_data, decltype(&::X509_NAME_ENTRY_get_data)>, "X509_NAME_ENTRY_get_data");
static_assert(std::is_same_v<Slot_X509_digest, decltype(&::X509_digest)>, "X509_digest");
// A result of 0 reports an error, not equal times: a time equal to the reference gives -1, as an
// earlier one does. Code that reads the result like strcmp would take an unreadable time for a
// match.
static_assert(std::is_same_v<Slot_X509_cmp_time, decltype(&::X509_cmp_time)>, "X509_cmp_time");
static_assert(std::is_same_v<Slot_X509_cmp_current_time, decltype(&::X509_cmp_current_time)>, "X509_cmp_current_time");
static_assert(std::is_same_v<Slot_X509_verify_cert_error_string, decltype(&::X509_verify_cert_error_string)>, "X509_verify_cert_error_string");
// The PEM readers are declared by macros in pem.h that expand to ordinary prototypes, so their
// addresses can be taken like any other. The FILE and BIO variants differ in the first parameter,
// which keeps a mix-up of those two slots from passing.
static_assert(std::is_same_v<Slot_PEM_read_X509, decltype(&::PEM_read_X509)>, "PEM_read_X509");
static_assert(std::is_same_v<Slot_PEM_read_bio_X509, decltype(&::PEM_read_bio_X509)>, "PEM_read_bio_X509");
static_assert(std::is_same_v<Slot_PEM_read_PrivateKey, decltype(&::PEM_read_PrivateKey)>, "PEM_read_PrivateKey");
static_assert(std::is_same_v<Slot_X509_STORE_new, decltype(&::X509_STORE_new)>, "X509_STORE_new");
static_assert(std::is_same_v<Slot_X509_STORE_free, decltype(&::X509_STORE_free)>, "X509_STORE_free");
static_assert(std::is_same_v<Slot_X509_STORE_add_cert, decltype(&::X509_STORE_add_cert)>, "X509_STORE_add_cert");
static_assert(std::is_same_v<Slot_X509_STORE_CTX_new, decltype(&::X509_STORE_CTX_new)>, "X509_STORE_CTX_new");
static_assert(std::is_same_v<Slot_X509_STORE_CTX_free, decltype(&::X509_STORE_CTX_free)>, "X509_STORE_CTX_free");
// The untrusted chain is a typed stack, stack_st_X509, while the generic sk_num and sk_value slots
// take a plain stack_st. The two tags are unrelated types to the compiler, so code that walks a
// certificate stack through those slots has to cast the pointer.
static_assert(std::is_same_v<Slot_X509_STORE_CTX_init, decltype(&::X509_STORE_CTX_init)>, "X509_STORE_CTX_init");
static_assert(std::is_same_v<Slot_X509_STORE_CTX_get_error, decltype(&::X509_STORE_CTX_get_error)>, "X509_STORE_CTX_get_error");
static_assert(std::is_same_v<Slot_X509_STORE_CTX_set_error, decltype(&::X509_STORE_CTX_set_error)>, "X509_STORE_CTX_set_error");
static_assert(std::is_same_v<Slot_X509_STORE_CTX_get_error_depth, decltype(&::X509_STORE_CTX_get_error_depth)>, "X509_STORE_CTX_get_error_depth");
static_assert(std::is_same_v<Slot_X509_STORE_CTX_get_current_cert, decltype(&::X509_STORE_CTX_get_current_cert)>, "X509_STORE_CTX_get_current_cert");
// A return of 1 means that the chain verified; 0 and negative values are both failures, so a
// caller must test for greater than 0 and not merely for nonzero. The reason is then read from the
// same context with X509_STORE_CTX_get_error.
static_assert(std::is_same_v<Slot_X509_verify_cert, decltype(&::X509_verify_cert)>, "X509_verify_cert");
static_assert(std::is_same_v<Slot_X509_VERIFY_PARAM_new, decltype(&::X509_VERIFY_PARAM_new)>, "X509_VERIFY_PARAM_new");
static_assert(std::is_same_v<Slot_X509_VERIFY_PARAM_free, decltype(&::X509_VERIFY_PARAM_free)>, "X509_VERIFY_PARAM_free");
static_assert(std::is_same_v<Slot_X509_VERIFY_PARAM_set_flags, decltype(&::X509_VERIFY_PARAM_set_flags)>, "X509_VERIFY_PARAM_set_flags");
// The declaration comes from x509v3.h, so that include is needed for this line and the next. Both
// calls answer 1 for a match, 0 for no match and a negative value for an error, and a test for
// nonzero would take an error for a match.
static_assert(std::is_same_v<Slot_X509_check_host, decltype(&::X509_check_host)>, "X509_check_host");
static_assert(std::is_same_v<Slot_X509_check_ip_asc, decltype(&::X509_check_ip_asc)>, "X509_check_ip_asc");
// The older accessor is kept because its return type is a pointer to non-const bytes. The newer
// ASN1_STRING_get0_data returns const bytes, so it is not of the same form and would fail this
// assertion if it were put here as an alias. The bytes still belong to the string object.
static_assert(std::is_same_v<Slot_ASN1_STRING_data, decltype(&::ASN1_STRING_data)>, "ASN1_STRING_data");
static_assert(std::is_same_v<Slot_ASN1_TIME_print, decltype(&::ASN1_TIME_print)>, "ASN1_TIME_print");
static_assert(std::is_same_v<Slot_ASN1_TIME_set, decltype(&::ASN1_TIME_set)>, "ASN1_TIME_set");
static_assert(std::is_same_v<Slot_ASN1_INTEGER_set, decltype(&::ASN1_INTEGER_set)>, "ASN1_INTEGER_set");
static_assert(std::is_same_v<Slot_EVP_PKEY_new, decltype(&::EVP_PKEY_new)>, "EVP_PKEY_new");
static_assert(std::is_same_v<Slot_EVP_PKEY_free, decltype(&::EVP_PKEY_free)>, "EVP_PKEY_free");
// The material is a void pointer, so nothing checks that it agrees with the type number beside it.
// On success the EVP_PKEY takes ownership: an RSA key assigned this way is released by
// EVP_PKEY_free and must not go to RSA_free as well. On failure the caller still owns it.
static_assert(std::is_same_v<Slot_EVP_PKEY_assign, decltype(&::EVP_PKEY_assign)>, "EVP_PKEY_assign");
// EVP_PKEY_size is a macro for EVP_PKEY_get_size in OpenSSL 3, hence the newer name. The result is
// the largest output for that key, which makes it the size to allocate for an encrypted key before
// EVP_SealInit.
static_assert(std::is_same_v<Slot_EVP_PKEY_size, decltype(&::EVP_PKEY_get_size)>, "EVP_PKEY_size");
static_assert(std::is_same_v<Slot_EVP_PKEY_type, decltype(&::EVP_PKEY_type)>, "EVP_PKEY_type");
static_assert(std::is_same_v<Slot_RSA_generate_key, decltype(&::RSA_generate_key)>, "RSA_generate_key");
static_assert(std::is_same_v<Slot_RSA_free, decltype(&::RSA_free)>, "RSA_free");
// The key buffers, their lengths and the public keys are parallel arrays with count entries. The
// iv is written by this call, so it is not const here, while EVP_OpenInit takes it as const input;
// the assertions hold both sides to that difference.
static_assert(std::is_same_v<Slot_EVP_SealInit, decltype(&::EVP_SealInit)>, "EVP_SealInit");
static_assert(std::is_same_v<Slot_EVP_SealFinal, decltype(&::EVP_SealFinal)>, "EVP_SealFinal");
static_assert(std::is_same_v<Slot_EVP_OpenInit, decltype(&::EVP_OpenInit)>, "EVP_OpenInit");
static_assert(std::is_same_v<Slot_EVP_OpenFinal, decltype(&::EVP_OpenFinal)>, "EVP_OpenFinal");
// This call returns a description of the cipher and says nothing about whether it can be used.
// OpenSSL 3 keeps single DES in its legacy provider, so initialising a context with it can fail
// although the slot is bound and the pointer is not NULL.
static_assert(std::is_same_v<Slot_EVP_des_cbc, decltype(&::EVP_des_cbc)>, "EVP_des_cbc");
// The init and cleanup slots before this one have no assertion, since OpenSSL 3 has macros over
// EVP_CIPHER_CTX_reset in their place. The block size call is a macro as well, but for a function
// of the same form, so it is checked under its newer name.
static_assert(std::is_same_v<Slot_EVP_CIPHER_CTX_block_size, decltype(&::EVP_CIPHER_CTX_get_block_size)>, "EVP_CIPHER_CTX_block_size");
static_assert(std::is_same_v<Slot_EVP_EncryptUpdate, decltype(&::EVP_EncryptUpdate)>, "EVP_EncryptUpdate");
static_assert(std::is_same_v<Slot_EVP_DecryptUpdate, decltype(&::EVP_DecryptUpdate)>, "EVP_DecryptUpdate");
// The const on the bits parameter is not part of a function's type, so the match does not depend
// on it; the const on the key bytes is. The size is given in bits, 128, 192 or 256, and unlike
// many OpenSSL calls the two key set-up calls return 0 for success.
static_assert(std::is_same_v<Slot_AES_set_encrypt_key, decltype(&::AES_set_encrypt_key)>, "AES_set_encrypt_key");
static_assert(std::is_same_v<Slot_AES_set_decrypt_key, decltype(&::AES_set_decrypt_key)>, "AES_set_decrypt_key");
static_assert(std::is_same_v<Slot_AES_ecb_encrypt, decltype(&::AES_ecb_encrypt)>, "AES_ecb_encrypt");
static_assert(std::is_same_v<Slot_EVP_md5, decltype(&::EVP_md5)>, "EVP_md5");
static_assert(std::is_same_v<Slot_EVP_sha256, decltype(&::EVP_sha256)>, "EVP_sha256");
static_assert(std::is_same_v<Slot_EVP_get_digestbyname, decltype(&::EVP_get_digestbyname)>, "EVP_get_digestbyname");
static_assert(std::is_same_v<Slot_SHA1_Init, decltype(&::SHA1_Init)>, "SHA1_Init");
static_assert(std::is_same_v<Slot_SHA1_Update, decltype(&::SHA1_Update)>, "SHA1_Update");
static_assert(std::is_same_v<Slot_SHA1_Final, decltype(&::SHA1_Final)>, "SHA1_Final");
// No assertion stands for HMAC_CTX_init and HMAC_CTX_cleanup, as OpenSSL 3 declares neither; their
// adapters rest on HMAC_CTX_reset, which is checked below. The engine parameter still has to be of
// type engine_st for this form to match, even where a caller passes NULL.
static_assert(std::is_same_v<Slot_HMAC_Init_ex, decltype(&::HMAC_Init_ex)>, "HMAC_Init_ex");
static_assert(std::is_same_v<Slot_HMAC_Update, decltype(&::HMAC_Update)>, "HMAC_Update");
static_assert(std::is_same_v<Slot_HMAC_Final, decltype(&::HMAC_Final)>, "HMAC_Final");
static_assert(std::is_same_v<Slot_RAND_bytes, decltype(&::RAND_bytes)>, "RAND_bytes");
// The type equals that of RAND_bytes but the results are read differently: here 0 means that bytes
// were produced without a promise of strength, whereas RAND_bytes gives 1 for success and anything
// else is a failure.
static_assert(std::is_same_v<Slot_RAND_pseudo_bytes, decltype(&::RAND_pseudo_bytes)>, "RAND_pseudo_bytes");
// The generic stack functions carry the OPENSSL_ prefix in OpenSSL 3. Elements come back from
// sk_value as void pointers, and sk_num gives -1 for a NULL stack, so a loop that counts up from 0
// with a signed index ends at once.
static_assert(std::is_same_v<Slot_sk_num, decltype(&::OPENSSL_sk_num)>, "sk_num");
static_assert(std::is_same_v<Slot_sk_value, decltype(&::OPENSSL_sk_value)>, "sk_value");
// The 64-bit option word is OpenSSL 3's form. The call adds the given bits to those already set
// and returns the resulting set, so passing fewer bits later does not clear earlier ones.
static_assert(std::is_same_v<Slot_SSL_CTX_set_options, decltype(&::SSL_CTX_set_options)>, "SSL_CTX_set_options");
static_assert(std::is_same_v<Slot_OPENSSL_init_ssl, decltype(&::OPENSSL_init_ssl)>, "OPENSSL_init_ssl");
static_assert(std::is_same_v<Slot_OPENSSL_init_crypto, decltype(&::OPENSSL_init_crypto)>, "OPENSSL_init_crypto");
// The context structure is incomplete in OpenSSL 3's public headers, so callers cannot declare one
// or know its size. That is why the table needs the new and free slots, and why the older init
// slot can only reset a context that was made here.
static_assert(std::is_same_v<Slot_EVP_CIPHER_CTX_new, decltype(&::EVP_CIPHER_CTX_new)>, "EVP_CIPHER_CTX_new");
static_assert(std::is_same_v<Slot_EVP_CIPHER_CTX_free, decltype(&::EVP_CIPHER_CTX_free)>, "EVP_CIPHER_CTX_free");
static_assert(std::is_same_v<Slot_EVP_CIPHER_CTX_reset, decltype(&::EVP_CIPHER_CTX_reset)>, "EVP_CIPHER_CTX_reset");
static_assert(std::is_same_v<Slot_HMAC_CTX_new, decltype(&::HMAC_CTX_new)>, "HMAC_CTX_new");
static_assert(std::is_same_v<Slot_HMAC_CTX_free, decltype(&::HMAC_CTX_free)>, "HMAC_CTX_free");
static_assert(std::is_same_v<Slot_HMAC_CTX_reset, decltype(&::HMAC_CTX_reset)>, "HMAC_CTX_reset");
// The adapter for AES_ctr128_encrypt, which OpenSSL 3 no longer declares, stands on this function.
// The num argument is the offset into the current keystream block and stays below 16: starting
// from 0, a call with 20 bytes uses one full block and 4 bytes of a second, so num ends as 4.
// ivec, ecountBuf and num must be carried unchanged into the next call or the stream goes out of
// step.
static_assert(std::is_same_v<Slot_CRYPTO_ctr128_encrypt, decltype(&::CRYPTO_ctr128_encrypt)>, "CRYPTO_ctr128_encrypt");
// AES_encrypt takes its schedule as an aes_key_st pointer, whereas the block function of
// CRYPTO_ctr128_encrypt takes a const void pointer. The two function types differ, so one does not
// convert to the other by itself and a cast or a small wrapper is needed between them.
static_assert(std::is_same_v<Slot_AES_encrypt, decltype(&::AES_encrypt)>, "AES_encrypt");
static_assert(std::is_same_v<Slot_OpenSSL_version, decltype(&::OpenSSL_version)>, "OpenSSL_version");
static_assert(std::is_same_v<Slot_BIO_method_name, decltype(&::BIO_method_name)>, "BIO_method_name");
static_assert(std::is_same_v<Slot_BIO_method_type, decltype(&::BIO_method_type)>, "BIO_method_type");
// Loading a provider by name stops OpenSSL 3 from bringing in its default provider on its own.
// Code that loads the legacy one for old ciphers therefore has to load the default one too, or
// ordinary algorithms are no longer found.
static_assert(std::is_same_v<Slot_OSSL_PROVIDER_load, decltype(&::OSSL_PROVIDER_load)>, "OSSL_PROVIDER_load");
// The get0 form returns a const pointer into the certificate, valid while the certificate lives
// and not to be freed. The getm variant returns a pointer to non-const and would not match this
// slot.
static_assert(std::is_same_v<Slot_X509_get0_notBefore, decltype(&::X509_get0_notBefore)>, "X509_get0_notBefore");
static_assert(std::is_same_v<Slot_X509_get0_notAfter, decltype(&::X509_get0_notAfter)>, "X509_get0_notAfter");
static_assert(std::is_same_v<Slot_SSL_version, decltype(&::SSL_version)>, "SSL_version");

// The adapters' forms, against the calls they stand on.
static_assert(std::is_same_v<IpcBlock128Fn, block128_f>, "block128_f");
// OpenSSL 3 also has an extended callback type with more parameters. This assertion ties the
// typedef to the older form, the one that BIO_get_callback and BIO_set_callback exchange; a
// callback written for the extended form would read its arguments wrongly through these slots.
static_assert(std::is_same_v<IpcBioCallback, BIO_callback_fn>, "BIO_callback_fn");
static_assert(std::is_same_v<IpcSslVerifyCb, SSL_verify_cb>, "SSL_verify_cb");
// This typedef is a function type and not a pointer, unlike the other callback typedefs, so the
// PEM slots add the star themselves. Turning it into a pointer typedef would make those slots take
// a pointer to a pointer and break their assertions too.
static_assert(std::is_same_v<IpcPemPasswordCb, pem_password_cb>, "pem_password_cb");
}  // namespace slots

namespace {

// The constants the binding names for OpenSSL's.
TEST(IpcSslApi, ConstantsAreOpenSslsOwn) {
  // The values come from macros and enumerators in the headers, so the test needs no loaded
  // OpenSSL. EXPECT_EQ carries on after a mismatch, which lets one run list every constant that
  // differs. The casts bring OpenSSL's side to the unsigned long of the UL literals in the header.
  EXPECT_EQ(IPC_OSSL_INIT_LOAD_CRYPTO_STRINGS, (unsigned long)OPENSSL_INIT_LOAD_CRYPTO_STRINGS);
  EXPECT_EQ(IPC_OSSL_INIT_ADD_ALL_CIPHERS, (unsigned long)OPENSSL_INIT_ADD_ALL_CIPHERS);
  EXPECT_EQ(IPC_OSSL_INIT_ADD_ALL_DIGESTS, (unsigned long)OPENSSL_INIT_ADD_ALL_DIGESTS);
  EXPECT_EQ(IPC_OSSL_INIT_LOAD_CONFIG, (unsigned long)OPENSSL_INIT_LOAD_CONFIG);
  EXPECT_EQ(IPC_OSSL_INIT_LOAD_SSL_STRINGS, (unsigned long)OPENSSL_INIT_LOAD_SSL_STRINGS);
  EXPECT_EQ(IPC_SSL_CTRL_MODE, SSL_CTRL_MODE);
  EXPECT_EQ(IPC_BIO_C_GET_FD, BIO_C_GET_FD);
  // This value is a bit within a BIO's type number, so it has to be tested with a mask and not for
  // equality. A socket BIO has type 0x505, and 0x505 & 0x100 is nonzero; a memory BIO has 0x401,
  // which gives 0.
  EXPECT_EQ(IPC_BIO_TYPE_DESCRIPTOR, BIO_TYPE_DESCRIPTOR);
  // The bit is added to the operation number when the callback runs for the second time, after the
  // operation. A read arrives as 0x02 before and 0x82 after, so a callback that looks for
  // completed reads has to compare with both parts combined.
  EXPECT_EQ(IPC_BIO_CB_RETURN, BIO_CB_RETURN);
  EXPECT_EQ(IPC_BIO_C_SET_FILENAME, BIO_C_SET_FILENAME);
  // The header spells the sum as one number: BIO_CLOSE is 0x01 and BIO_FP_READ is 0x02, giving
  // 0x03. The first bit makes the BIO close its file when it is freed.
  EXPECT_EQ(IPC_BIO_CLOSE_READ, BIO_CLOSE | BIO_FP_READ);
  EXPECT_EQ(IPC_SSL_MODE_AUTO_RETRY, (unsigned long)SSL_MODE_AUTO_RETRY);
  EXPECT_EQ(IPC_SSL_FILETYPE_PEM, SSL_FILETYPE_PEM);
  EXPECT_EQ(IPC_SSL_ERROR_WANT_READ, SSL_ERROR_WANT_READ);
  EXPECT_EQ(IPC_SSL_ERROR_WANT_WRITE, SSL_ERROR_WANT_WRITE);
  // The parts are 0x01, 0x02 and 0x04, together 0x7. The second and third have an effect on the
  // server side, where they refuse a client without a certificate and avoid asking for it again; a
  // client uses just the first.
  EXPECT_EQ(IPC_SSL_VERIFY_PEER_ALL, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE);
  // The three flags are 0x4, 0x8 and 0x8000, together 0x800C. CRL_CHECK alone looks at the leaf
  // certificate, and CRL_CHECK_ALL extends this to the whole chain but does nothing without the
  // first, so the two belong together.
  EXPECT_EQ(IPC_X509_V_FLAGS_CRL_TRUSTED,
            (unsigned long)(X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL | X509_V_FLAG_TRUSTED_FIRST));
  EXPECT_EQ(IPC_NID_COMMON_NAME, NID_commonName);
  EXPECT_EQ(IPC_SSL_OP_NO_SSLv3, (unsigned long)SSL_OP_NO_SSLv3);
  EXPECT_EQ(IPC_SSL_OP_NO_TLSv1, (unsigned long)SSL_OP_NO_TLSv1);
  EXPECT_EQ(IPC_SSL_OP_NO_TLSv1_1, (unsigned long)SSL_OP_NO_TLSv1_1);
  // The bits do not follow the order of the versions: TLS 1.2 has 0x08000000 and TLS 1.1 the
  // higher 0x10000000. Deriving one from the other by shifting would switch off the wrong
  // protocol.
  EXPECT_EQ(IPC_SSL_OP_NO_TLSv1_2, (unsigned long)SSL_OP_NO_TLSv1_2);
  EXPECT_EQ(IPC_SSL_OP_NO_TLSv1_3, (unsigned long)SSL_OP_NO_TLSv1_3);
  EXPECT_EQ(IPC_SSL_OP_IGNORE_UNEXPECTED_EOF, (unsigned long)SSL_OP_IGNORE_UNEXPECTED_EOF);
  EXPECT_EQ(IPC_X509_V_OK, X509_V_OK);
  EXPECT_EQ(IPC_X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT);
  EXPECT_EQ(IPC_X509_V_ERR_UNABLE_TO_GET_CRL, X509_V_ERR_UNABLE_TO_GET_CRL);
  EXPECT_EQ(IPC_X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_HAS_EXPIRED);
  // Code 18 is for a peer certificate that is itself self-signed, and 19 for a chain that ends in
  // a self-signed certificate which is not trusted. They are easily swapped, and code that handles
  // one on its own would then act on the other.
  EXPECT_EQ(IPC_X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(IPC_X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
  EXPECT_EQ(IPC_X509_V_ERR_CERT_CHAIN_TOO_LONG, X509_V_ERR_CERT_CHAIN_TOO_LONG);
  EXPECT_EQ(IPC_X509_V_ERR_CERT_REVOKED, X509_V_ERR_CERT_REVOKED);
  // The comparison records that the bit has changed its meaning. On OpenSSL 1.1.1 and 3, setting
  // 0x01000000 does not concern SSLv2 but turns off the replay protection of TLS 1.3 early data,
  // so code that sets it has to know which library is loaded.
  EXPECT_EQ(IPC_SSL_OP_NO_SSLv2, (unsigned long)SSL_OP_NO_ANTI_REPLAY);  // the bit 1.0 gave to SSLv2
  EXPECT_EQ(sizeof(IpcSslApi) % sizeof(void*), 0u);  // only function pointers
}

}  // namespace
