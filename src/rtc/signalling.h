// What the direct channel reads from and writes to the relay, apart from the
// stack: the ICE server list as the relay gives it, the URL forms the stack
// takes, the candidate object both ways, and what an SDP text says about its
// sections and candidates.
//
// ICE servers: the list must be a JSON array; each object whose "urls" is an
// array holding at least one string becomes one server with all of those
// strings as URLs, "username" and "credential" when they are strings (else
// empty). Nothing qualifying gives no server; the caller then uses the
// fallback STUN server.
//
// Candidate object: {"candidate": string, "sdpMid": string|null,
// "sdpMLineIndex": integer|null, "usernameFragment": string|null[, "url"]},
// written with its members in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tandro::rtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

std::vector<IceServer> ice_servers(const std::optional<json::Json>& list);

// The fallback server: "stun:" + the built-in STUN host + ":3478".
IceServer fallback_stun();

// The stack's forms: "stun:host[:port]" to "stun://host:port";
// "turn:host[:port][?transport=...]" and "turns:..." with the server's user
// name and credential to "turn(s)://user:credential@host:port", both escaped.
// A URL of another scheme, without a host, with a bad port or with characters
// that have no place in a host is an error.
struct StackUrl {
  bool turn = false;
  std::string url;
};
Result<StackUrl> stack_url(std::string_view url, std::string_view username = {}, std::string_view credential = {});

struct Candidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint32_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
};

// `candidate` required as a string; the others optional (null or missing is
// nothing, another type is an error).
Result<Candidate> parse_candidate(const json::Json& value);
json::OrderedJson candidate_json(const Candidate& c);

// Per media section of an SDP text, in order: its "a=mid:" value and its ICE
// user fragment (the section's own, else the session's). Lines end at a line
// feed; a carriage return before it is dropped.
struct Section {
  std::string mid;
  std::string ufrag;
};
std::vector<Section> sections(std::string_view sdp);

// Candidate lines of an SDP text: host ones and server-reflexive ones.
struct Counts {
  size_t host = 0;
  size_t srflx = 0;
};
Counts count_candidates(std::string_view sdp);

}  // namespace tandro::rtc
