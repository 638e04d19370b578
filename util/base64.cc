// STUB: replaced by the codec implementation.
#include "util/base64.h"
std::string Base64Codec::base64Encode(const unsigned char*, size_t, bool) { return {}; }
std::string Base64Codec::base64Encode(const std::string& b, bool u) { return base64Encode(reinterpret_cast<const unsigned char*>(b.data()), b.size(), u); }
std::string Base64Codec::base64Decode(const std::string&, bool) { return {}; }
