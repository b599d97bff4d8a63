// The direct channel's signalling without the stack: which ICE servers a
// relay list yields, the URL forms the stack takes, the candidate object both
// ways, and what an SDP text says.
#include <gtest/gtest.h>

#include "core/build_settings.h"
#include "link/protocol.h"
#include "rtc/local_addrs.h"
#include "rtc/signalling.h"

namespace tandro::rtc {
namespace {

using json::Json;

TEST(RtcIceServers, WhatQualifies) {
  struct Case {
    const char* list;
    std::vector<IceServer> want;
  };
  const Case cases[] = {
      {R"([{"urls":["stun:s.example:3478","turn:t.example:3478?transport=udp"],"username":"u","credential":"p"}])",
       {{{"stun:s.example:3478", "turn:t.example:3478?transport=udp"}, "u", "p"}}},
      // A single string is not an array: no server.
      {R"([{"urls":"stun:s.example:3478"}])", {}},
      // Non-strings inside urls are skipped; other types of name and credential read as empty.
      {R"([{"urls":[1,"stun:a:1",null],"username":5,"credential":{}}])", {{{"stun:a:1"}, "", ""}}},
      {R"([{"urls":[]},7,"x",{"username":"u"},{"urls":["stun:b:2"]}])", {{{"stun:b:2"}, "", ""}}},
      {R"({"urls":["stun:a:1"]})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_servers(Json::parse(c.list)), c.want) << c.list;
  }
  EXPECT_TRUE(ice_servers(std::nullopt).empty());
  EXPECT_EQ(fallback_stun().urls, std::vector<std::string>{"stun:" + std::string(settings::stun_host) + ":3478"});
}

TEST(RtcIceServers, StackForms) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    bool ok;
    bool turn;
    const char* want;
  };
  const Case cases[] = {
      {"stun:stun.example.org:3478", "", "", true, false, "stun://stun.example.org:3478"},
      {"stun:stun.example.org", "", "", true, false, "stun://stun.example.org:3478"},
      {"stun:127.0.0.1:9", "", "", true, false, "stun://127.0.0.1:9"},
      {"turn:t.example:3478?transport=udp", "user", "p@ss:w/d", true, true, "turn://user:p%40ss%3Aw%2Fd@t.example:3478"},
      {"turns:t.example", "u", "p", true, true, "turns://u:p@t.example:5349"},
      {"http://x", "", "", false, false, ""},
      {"stun:", "", "", false, false, ""},
      {"stun:host:0", "", "", false, false, ""},
      {"stun:host:99999", "", "", false, false, ""},
      {"stun:host:12a", "", "", false, false, ""},
      {"stun:ho st:1", "", "", false, false, ""},
      {"stun:a@b:1", "", "", false, false, ""},
      {"stun:[::1]:3478", "", "", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = stack_url(c.url, c.user, c.pass);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(r->turn, c.turn) << c.url;
    EXPECT_EQ(r->url, c.want) << c.url;
  }
}

TEST(RtcCandidate, ReadAndWrittenInTheTablesOrder) {
  auto c = parse_candidate(Json::parse(
      R"({"usernameFragment":"uf","sdpMLineIndex":0,"sdpMid":"0","candidate":"candidate:1 1 udp 9 10.0.0.1 5 typ host"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sdp_mline_index, 0u);
  EXPECT_EQ(link::rtc_ice(3, candidate_json(*c)),
            R"({"t":"rtc-ice","candidate":{"candidate":"candidate:1 1 udp 9 10.0.0.1 5 typ host","sdpMid":"0",)"
            R"("sdpMLineIndex":0,"usernameFragment":"uf"},"slot":3})");

  // Only `candidate` is needed; nulls and missing members are nothing.
  auto bare = parse_candidate(Json::parse(R"({"candidate":"","sdpMid":null})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(json::compact(candidate_json(*bare)),
            R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
  Candidate with_url{"c", "0", 0, "u", "stun:x:1"};
  EXPECT_EQ(json::compact(candidate_json(with_url)),
            R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u","url":"stun:x:1"})");

  for (const char* bad : {R"("candidate:1")", R"({})", R"({"candidate":5})", R"({"candidate":"c","sdpMid":1})",
                          R"({"candidate":"c","sdpMLineIndex":-1})", R"({"candidate":"c","sdpMLineIndex":1.5})",
                          R"({"candidate":"c","sdpMLineIndex":"0"})", R"({"candidate":"c","usernameFragment":[]})"}) {
    EXPECT_FALSE(parse_candidate(Json::parse(bad))) << bad;
  }
}

TEST(RtcSdp, SectionsAndCandidateCounts) {
  const std::string sdp =
      "v=0\r\na=ice-ufrag:sess\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "a=candidate:1 1 UDP 2015363327 10.0.0.2 40000 typ host\r\n"
      "a=candidate:2 1 UDP 1677721855 203.0.113.5 40000 typ srflx raddr 10.0.0.2 rport 40000\r\n"
      "a=candidate:3 1 UDP 16777215 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
      "a=candidate:4 1 UDP 1 10.0.0.9 1 typ prflx\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:data\na=ice-ufrag:own\n"
      "a=candidate:5 1 TCP 1 10.0.0.2 9 typ host tcptype active\n";
  const auto s = sections(sdp);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].mid, "0");
  EXPECT_EQ(s[0].ufrag, "sess");
  EXPECT_EQ(s[1].mid, "data");
  EXPECT_EQ(s[1].ufrag, "own");
  const Counts n = count_candidates(sdp);
  EXPECT_EQ(n.host, 2u);
  EXPECT_EQ(n.srflx, 1u);
  EXPECT_TRUE(sections("garbage").empty());
}

TEST(RtcLocalAddrs, NoLoopbackNoIpv6) {
  const auto addrs = local_udp_addrs();
  ASSERT_FALSE(addrs.empty());
  for (const auto& a : addrs) {
    EXPECT_TRUE(a.ends_with(":0")) << a;
    EXPECT_FALSE(a.starts_with("127.")) << a;
    EXPECT_EQ(a.find('['), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace tandro::rtc
