#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "http/HTTPRequest.h"

class OversizedReplies;
class ReplyBudget;

// The longest reply, its header included: what the 32-bit signed reply length holds.
inline constexpr std::uint64_t kLargestReplyBytes = std::numeric_limits<std::int32_t>::max();

// Builds the reply to one received request, served from the web root that GetWebRoot
// (http/WebRoot.h) names. See the overload below for the reply's forms.
void BuildResponse(HTTPRequest& request, char*& reply, std::int32_t& replyLength);

// Builds the reply to one received request, served from webRoot (a folder path with "\"
// between folders and no trailing "\"; empty when there is no web root, and then no file
// is served). Parses request, and replaces its path "\" by "\index.html".
//
// On return, reply points to a new block, which the caller releases with std::free, and
// replyLength is the number of bytes to send. An error text comes in a zero-filled block
// from std::calloc; a file reply in a block from std::malloc of which only the first
// replyLength bytes are written. The forms:
// - a request that Parse refuses: "500 Server Error" and one zero byte, 17 bytes;
// - a path outside the web root, or anything but a regular file that can be opened for
//   reading (missing, a folder, a pipe, a device, a file that may not be read): "404 Not
//   Found" and one zero byte, 14 bytes;
// - a file that the system lacks the descriptors, handles or memory to open, a file that
//   is too large for the reply length, one that cannot be measured, or a reply block that
//   cannot be allocated: "500 Server Error" as above;
// - otherwise "HTTP/1.0 200 OK\n", "Content-Type: " type "\n", "Content-Length: " size
//   "\n", "\n" and the file's bytes. The length always counts exactly the bytes that
//   follow: a file that yields fewer bytes than measured is sent with what it yielded.
// When not even the small error block can be allocated, reply is nullptr and replyLength
// is 0: there is nothing to send. Throws std::bad_alloc when memory for the parse, the
// paths or the header runs out, with no block left for the caller to release.
void BuildResponse(HTTPRequest& request, const std::string& webRoot, char*& reply,
                   std::int32_t& replyLength);

// As the overload above, with every reply block charged to budget by its length: a file
// reply whose block the budget cannot hold gets "500 Server Error" as when the block
// cannot be allocated, and an error text is charged whatever the budget holds. The caller
// hands a block that is not null back through budget.FreeBlock with its replyLength.
void BuildResponse(HTTPRequest& request, const std::string& webRoot, ReplyBudget& budget,
                   char*& reply, std::int32_t& replyLength);

// As the overload above, and counts in oversized every file reply refused because it could
// never be sent, however light the load: one larger than kLargestReplyBytes, or than the
// whole of budget's limit. A reply refused while other replies hold the budget is not
// counted.
void BuildResponse(HTTPRequest& request, const std::string& webRoot, ReplyBudget& budget,
                   OversizedReplies& oversized, char*& reply, std::int32_t& replyLength);

// Returns the text after the last "." of path, or the whole path when it holds no ".".
std::string GetExtension(const std::string& path);
