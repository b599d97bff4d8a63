// File transfer on the relay link: the dispatcher's handlers for the five
// file messages, and the roads by which their records reach the one
// operator concerned (never the frame bus, which every viewer reads).
//
// Upload messages are handled on the connection's strand one at a time; a
// fetch runs on a worker thread of its own whose every record is written to
// the relay, addressed to the requesting operator, before it reads on.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/fetch.h"
#include "commands/uploads.h"
#include "link/dispatch.h"
#include "link/protocol.h"
#include "link/watcher.h"

namespace tandro::link {

// "file-begin", "file-chunk", "file-end", "file-cancel" of a watcher's place.
boost::asio::awaitable<void> on_file_message(LinkSession& s, const Envelope& e, std::string_view text);
// "file-get": a fetch for the watcher, when his access is open.
boost::asio::awaitable<void> on_file_get(LinkSession& s, const Envelope& e, std::string_view text);

// Records for the operator at `place`, sent in the background.
files::Uploads::Reply reply_to(const LinkSession& s, uint8_t place);
// Records for the operator of watcher `w`, each returning once written;
// false once he is gone or the relay took nothing for a minute.
files::Delivery delivery_to(const LinkSession& s, uint8_t place, const Смотрящий& w);

}  // namespace tandro::link
