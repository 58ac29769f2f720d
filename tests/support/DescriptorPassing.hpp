#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zavrino::testing {

/// `payload` as the XPC stand-in frames it: its length in four bytes, most significant first, then itself.
std::string framed(std::string_view payload);

/// Sends `bytes` on the Unix stream socket `fd` in one message with `descriptors` attached (SCM_RIGHTS),
/// with the send `flags` given beside MSG_NOSIGNAL; answers whether all of it was sent.
bool sendWithDescriptors(int fd, std::string_view bytes, const std::vector<int>& descriptors, int flags = 0);

}  // namespace zavrino::testing
