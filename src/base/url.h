#pragma once
// Links read the way libcurl reads them (its URL parser, curl_url), so that the
// token's origin, each redirect hop, the pacing of starts and the connection
// libcurl makes all agree on where a link leads.

#include <string>
#include <string_view>

namespace quorvel {

// "scheme://host[:port]" of an http or https link: scheme and host in lower
// case, the port only when it is not the scheme's default, user info and
// everything after the authority left out. Hosts as libcurl normalises them
// (IPv6 literals in brackets and shortest form, numeric IPv4 forms as
// dotted quads, a trailing dot kept). Empty for anything libcurl does not take
// as an http or https link with a host.
std::string origin_of(std::string_view link);

}  // namespace quorvel
