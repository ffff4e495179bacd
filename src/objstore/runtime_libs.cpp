/*
 * Loads libcrypto and expat on first use and hands out tables of pointers to their functions.
 * Crypto and Expat each run a Loader once per process under call_once, opening the library before
 * looking up its symbols. The outcome stays in statics, so a failed load is not tried again and
 * later calls return the same error.
 */
#include "objstore/runtime_libs.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace objstore {
namespace {

struct Loader {
  void* handle = nullptr;
  std::string error;

  void Open(const char* soname) {
    handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) error = std::string("cannot load ") + soname + ": " + ::dlerror();
  }
  template <typename F>
  void Sym(F*& out, const char* name) {
    // Open has already recorded why there is no handle; that error stays the one reported.
    if (!handle) return;
    out = reinterpret_cast<F*>(::dlsym(handle, name));
    // Later misses leave the first one in place.
    if (!out && error.empty()) error = std::string("cannot find ") + name + " in the library";
  }
};

}  // namespace

core::Result<const CryptoApi*> Crypto() {
  static CryptoApi api;
  static Loader l;
  static std::once_flag once;
  std::call_once(once, [] {
    l.Open("libcrypto.so.3");
    l.Sym(api.sha256, "EVP_sha256");
    l.Sym(api.md5, "EVP_md5");
    l.Sym(api.digest, "EVP_Digest");
    l.Sym(api.hmac, "HMAC");
  });
  if (!l.error.empty()) return core::Fail(l.error);
  return &api;
}

core::Result<const ExpatApi*> Expat() {
  static ExpatApi api;
  static Loader l;
  static std::once_flag once;
  std::call_once(once, [] {
    l.Open("libexpat.so.1");
    l.Sym(api.create_ns, "XML_ParserCreateNS");
    l.Sym(api.set_user_data, "XML_SetUserData");
    l.Sym(api.set_element_handler, "XML_SetElementHandler");
    l.Sym(api.set_character_data_handler, "XML_SetCharacterDataHandler");
    l.Sym(api.parse, "XML_Parse");
    l.Sym(api.get_error_code, "XML_GetErrorCode");
    l.Sym(api.error_string, "XML_ErrorString");
    l.Sym(api.parser_free, "XML_ParserFree");
  });
  if (!l.error.empty()) return core::Fail(l.error);
  return &api;
}

}  // namespace objstore
