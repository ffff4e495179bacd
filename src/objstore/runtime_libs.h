// libcrypto (SHA-256, MD5, HMAC) and expat, loaded at run time by the commands
// that speak to an object store, so every other command starts without them.
#pragma once

#include <expat.h>
#include <openssl/evp.h>

#include "core/error.h"

namespace objstore {

struct CryptoApi {
  const EVP_MD* (*sha256)();
  const EVP_MD* (*md5)();
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  unsigned char* (*hmac)(const EVP_MD*, const void*, int, const unsigned char*, size_t,
                         unsigned char*, unsigned int*);
};

struct ExpatApi {
  XML_Parser (*create_ns)(const XML_Char*, XML_Char);
  void (*set_user_data)(XML_Parser, void*);
  void (*set_element_handler)(XML_Parser, XML_StartElementHandler, XML_EndElementHandler);
  void (*set_character_data_handler)(XML_Parser, XML_CharacterDataHandler);
  enum XML_Status (*parse)(XML_Parser, const char*, int, int);
  enum XML_Error (*get_error_code)(XML_Parser);
  const XML_LChar* (*error_string)(enum XML_Error);
  void (*parser_free)(XML_Parser);
};

core::Result<const CryptoApi*> Crypto();
core::Result<const ExpatApi*> Expat();

}  // namespace objstore
