// Origins of links, as the token, the pacing of starts, each redirect hop and
// libcurl's connection all read them.
#include <gtest/gtest.h>

#include <string>

#include "base/url.h"

namespace quorvel::test {
namespace {

struct OriginCase {
  const char* link;
  const char* origin;
};

// Rows marked "was" are links the engine's own reader and the transport's
// used to read differently; libcurl's reading is the one its connection
// follows, so the token goes exactly where the connection goes.
TEST(Origins, AreReadAsLibcurlConnects) {
  const OriginCase cases[] = {
      {"https://HF-Mirror.com:443/a/b", "https://hf-mirror.com"},
      {"HTTPS://Example.COM/x", "https://example.com"},
      {"http://user:secret@127.0.0.1:8080?x", "http://127.0.0.1:8080"},
      {"https://host/a b.bin", "https://host"},
      {"https://host:8443", "https://host:8443"},
      {"http://host:0080/", "http://host"},                        // was "http://host:0080"
      {"http://[::FFFF:127.0.0.1]:80/x", "http://[::ffff:127.0.0.1]"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080"},              // was "[0:0::1]:8080"
      {"http://127.1/x", "http://127.0.0.1"},                      // was "http://127.1"
      // Another name as far as the token goes: it is not sent there.
      {"https://huggingface.co./x", "https://huggingface.co."},
      // Links libcurl refuses lead nowhere: no token, no pacing.
      {"https://host:99999/", ""},                                 // was "https://host:99999"
      {"https://host:abc/", ""},                                   // was "https://host:abc"
      {"https://exa mple.com/", ""},                               // was "https://exa mple.com"
      {"ftp://host/file", ""},                                     // was "ftp://host:21" (transport)
      {"file:///etc/passwd", ""},
      {"huggingface.co/org/name", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.link), c.origin) << c.link;
  EXPECT_EQ(origin_of(std::string("https://host\0.evil/", 19)), "");
}

}  // namespace
}  // namespace quorvel::test
