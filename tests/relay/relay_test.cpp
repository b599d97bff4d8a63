// The relay as agents and operators' pages meet it: real sockets on loopback,
// a test agent client and test page clients (relay_client.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "access.h"
#include "core/json.h"
#include "relay_client.h"
#include "routes.h"
#include "server.h"
#include "settings.h"
#include "test_ca.h"

namespace tandro::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using json::Json;
using testing::Frame;
using testing::WsClient;

// The machine number most tests use: nine digits, which route() accepts.
const std::string kMachine = "123456789";

// Builds an agent hello. many adds the flag that lets the agent hold one page per operator, and
// secret is only sent when given.
std::string hello(const std::string& number, bool many = true, const std::optional<std::string>& secret = {}) {
  Json h = {{"id", number}, {"version", "1.58.0"}, {"адресные_кадры", true}};
  if (many) h["сеанс_на_каждого"] = true;
  if (secret) h["секрет"] = *secret;
  return h.dump();
}

Json as_json(const std::optional<std::string>& text) {
  if (!text) return Json();
  // The false argument asks parse not to throw. Text that is not JSON then yields a value that
  // fails later comparisons instead of aborting the test.
  return Json::parse(*text, nullptr, false);
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the pid and the test name, so parallel runs and separate tests
    // never share files.
    dir_ = std::filesystem::temp_directory_path() / ("tandro-relay-test-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // io_ is stopped before the join so that run() returns; without the stop, join would wait
    // forever on the relay's listening socket.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }

  Settings settings() {
    Settings s;
    s.host = "127.0.0.1";
    // Port "0" lets the system pick a free port; start answers with the one it bound.
    s.port = "0";
    return s;
  }

  void start(Settings s) {
    auto port = relay::start(io_, std::make_shared<const Settings>(std::move(s)));
    ASSERT_TRUE(port) << port.error().with_causes();
    port_ = *port;
    // The relay runs on this one thread, which matches the concurrency hint of 1 given to io_. The
    // test thread drives only its own clients.
    thread_ = std::thread([this] { io_.run(); });
  }

  // An agent that has said its hello, and whose first message back (the ICE
  // servers, when the relay has some) has been read.
  std::unique_ptr<WsClient> agent(const std::string& number = kMachine, bool many = true) {
    // When open fails, EXPECT records the failure and a null client is returned, so the caller's
    // dereference is where the test stops.
    auto a = WsClient::open(port_, "/agent");
    EXPECT_TRUE(a);
    if (a) {
      EXPECT_TRUE(a->send_text(hello(number, many)));
    }
    return a;
  }

  std::unique_ptr<WsClient> page(const std::string& op, const std::vector<std::string>& protocols = {},
                                 const std::string& number = kMachine, std::string* error = nullptr) {
    // Opens a plain socket on "/op/<number>?op=<op>". On a refused handshake, error receives the
    // reason and the status code, as open() writes them.
    return WsClient::open(port_, "/op/" + number + "?op=" + op, protocols, nullptr, "localhost", error);
  }

  // A page that joined; its place as the agent was told.
  std::pair<std::unique_ptr<WsClient>, int> joined_page(WsClient& agent, const std::string& op) {
    auto p = page(op);
    EXPECT_TRUE(p);
    // The agent's next text must be the "operator" notice for this op. A missing slot gives -1,
    // which never equals a real place.
    Json told = as_json(agent.read_text());
    EXPECT_EQ(told.value("t", ""), "operator") << told.dump();
    EXPECT_EQ(told.value("op", ""), op);
    return {std::move(p), told.value("slot", -1)};
  }

  static std::string addressed(int place, const std::string& payload) {
    // The place, from 0 to 255, fits in one byte; a place above 127 becomes a negative char but
    // keeps the same byte.
    return std::string(1, static_cast<char>(place)) + payload;
  }

  std::filesystem::path dir_;
  asio::io_context io_{1};
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(Relay, ServesThePageTheStyleAndTheIceList) {
  Settings s = settings();
  s.ice_servers = Json::parse(R"([{"urls":["turn:turn.example:3478"],"username":"u","credential":"c"}])");
  start(std::move(s));
  // The page is served for a digit number and names its socket path quoted.
  auto page = testing::http_get(port_, "/v/" + kMachine);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("\"/op/" + kMachine + "\""), std::string::npos);
  EXPECT_EQ(page.body.find("__WS_PATH__"), std::string::npos);
  auto style = testing::http_get(port_, "/style.css?v=1.58.0");
  EXPECT_EQ(style.status, 200u);
  EXPECT_EQ(style.content_type, "text/css; charset=utf-8");
  EXPECT_EQ(style.body, std::string(style_sheet()));
  auto ice = testing::http_get(port_, "/api/ice");
  EXPECT_EQ(ice.status, 200u);
  EXPECT_EQ(Json::parse(ice.body)[0]["username"], "u");
  // "12x" is not a number, so the page route answers 404.
  EXPECT_EQ(testing::http_get(port_, "/v/12x").status, 404u);
  // A plain GET on the agent's socket path is answered 426, because that path only takes a
  // WebSocket upgrade.
  EXPECT_EQ(testing::http_get(port_, "/agent").status, 426u);
  // A head beyond its cap is answered, not read on.
  EXPECT_EQ(testing::http_get(port_, "/v/1", std::string(20000, 'x')).status, 431u);

  // The agent hears the same list first.
  auto a = agent();
  // With ICE servers configured, the agent's first message is the "ice" list, credentials
  // included.
  Json first = as_json(a->read_text());
  EXPECT_EQ(first["t"], "ice");
  EXPECT_EQ(first["servers"][0]["credential"], "c");
}

TEST_F(Relay, WithoutIceListThePageFallsBack) {
  start(settings());
  // With no ICE list, /api/ice answers 404, which the page takes as its cue to fall back.
  EXPECT_EQ(testing::http_get(port_, "/api/ice").status, 404u);
}

TEST_F(Relay, AgentAndTwoPagesMeetEachOnItsOwnPlace) {
  start(settings());
  auto a = agent();
  auto [p1, s1] = joined_page(*a, "op-one");
  auto [p2, s2] = joined_page(*a, "op-two");
  ASSERT_NE(s1, s2);

  // A page's text reaches the agent with its place; a place it names itself is overwritten.
  ASSERT_TRUE(p2->send_text(R"({"t":"code","code":"123456","slot":200})"));
  Json code = as_json(a->read_text());
  EXPECT_EQ(code, Json::parse(R"({"t":"code","code":"123456","slot":)" + std::to_string(s2) + "}"));

  // Binary messages go to the place in their first byte, without it.
  ASSERT_TRUE(a->send_binary(addressed(s1, "\x08picture-one")));
  ASSERT_TRUE(a->send_binary(addressed(s2, "\x08picture-two")));
  auto f1 = p1->read();
  auto f2 = p2->read();
  ASSERT_TRUE(f1 && f2);
  EXPECT_FALSE(f1->text);
  EXPECT_EQ(f1->data, "\x08picture-one");
  EXPECT_EQ(f2->data, "\x08picture-two");

  // The direct-channel answer goes to the page that made the offer.
  ASSERT_TRUE(a->send_text(R"({"t":"rtc-answer","sdp":"v=0","slot":)" + std::to_string(s2) + "}"));
  // The marker to p1 is sent after the answer, so p1's next frame being the marker shows the
  // answer went to p2 alone.
  ASSERT_TRUE(a->send_binary(addressed(s1, "marker")));
  EXPECT_EQ(as_json(p2->read_text())["sdp"], "v=0");
  EXPECT_EQ(p1->read()->data, "marker");

  // One leaving: the agent is told, the other goes on.
  p1->close();
  Json gone = as_json(a->read_text());
  EXPECT_EQ(gone, Json::parse(R"({"t":"operator_gone","slot":)" + std::to_string(s1) + "}"));
  ASSERT_TRUE(a->send_binary(addressed(s2, "still")));
  EXPECT_EQ(p2->read()->data, "still");
}

TEST_F(Relay, AnswerWithoutPlaceGoesToTheOnlyPage) {
  start(settings());
  auto a = agent();
  auto [p, s] = joined_page(*a, "op");
  // The candidate carries no slot, so it goes to the single page that has joined.
  ASSERT_TRUE(a->send_text(R"({"t":"rtc-ice","candidate":{"candidate":"c"}})"));
  EXPECT_EQ(as_json(p->read_text())["t"], "rtc-ice");
  (void)s;
}

TEST_F(Relay, APlaceLetGoIsNotGivenToTheNextPage) {
  start(settings());
  auto a = agent();
  auto [p1, s1] = joined_page(*a, "first");
  p1->close();
  EXPECT_EQ(as_json(a->read_text())["t"], "operator_gone");
  auto [p2, s2] = joined_page(*a, "second");
  // The place of a page that left rests, so the next page gets another place.
  EXPECT_NE(s1, s2);
}

TEST_F(Relay, APageForAMachineThatIsNotHereGetsNoSocket) {
  start(settings());
  std::string error;
  // Machine 555 has no agent, so the handshake is answered 404 and open() returns null with that
  // status in error.
  EXPECT_FALSE(page("op", {}, "555", &error));
  EXPECT_NE(error.find("404"), std::string::npos) << error;
}

TEST_F(Relay, TheMachineLeavingClosesItsPagesWithoutARefusal) {
  start(settings());
  auto a = agent();
  auto [p, s] = joined_page(*a, "op");
  a->close();
  // The page's socket is closed with going_away, and no refusal text comes before the close.
  EXPECT_FALSE(p->read());  // closed, and no refusal text before it
  EXPECT_EQ(p->close_reason().code, websocket::close_code::going_away);
  // The number is free once its agent leaves, so a new page is refused at the handshake.
  EXPECT_FALSE(page("op2"));
  (void)s;
}

TEST_F(Relay, Refusals) {
  Settings s = settings();
  s.rules.keys = *parse_keys(digest("key-acme") + " acme Иван Петров\n" + digest("key-other") + " other\n");
  s.rules.machines = *parse_machines("777 acme " + digest("secret-777") + "\n");
  start(std::move(s));
  // This agent owns the listed number 777 with its secret. The second agent, 888, is unlisted and
  // keeps only one operator.
  auto owned = WsClient::open(port_, "/agent");
  ASSERT_TRUE(owned->send_text(hello("777", true, "secret-777")));
  auto plain = agent("888", false);

  struct Case {
    std::string number;
    std::vector<std::string> protocols;
    std::string refusal;  // empty: let in
  };
  // A refused page still gets its socket: it reads {"t": refusal} and then the socket ends. An
  // acme key on 777 is let in with the name from the key file. On 888 the key-other page takes the
  // only place, so the next page is busy.
  const Case cases[] = {
      {"777", {}, "ключ"},
      {"777", {"tandro-key.nonsense"}, "ключ"},
      {"777", {"tandro-key.key-other"}, "чужой"},
      {"777", {"tandro-key.key-acme"}, ""},
      {"888", {"tandro-key.key-other"}, ""},
      {"888", {"tandro-key.key-acme"}, "busy"},  // that agent keeps one operator
  };
  // Pages that were let in stay open here; otherwise 888's single place would free up before the
  // busy case.
  std::vector<std::unique_ptr<WsClient>> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number + " " + (c.protocols.empty() ? "-" : c.protocols[0]) + " " + c.refusal);
    auto p = page("op", c.protocols, c.number);
    ASSERT_TRUE(p);
    if (!c.protocols.empty()) {
      // The handshake answers with the protocol entry offered, as offered_key's echo gives it.
      EXPECT_EQ(p->response()[http::field::sec_websocket_protocol], c.protocols[0]);
    }
    if (c.refusal.empty()) {
      auto& a = c.number == "777" ? owned : plain;
      Json told = as_json(a->read_text());
      EXPECT_EQ(told["t"], "operator");
      if (c.number == "777") {
        EXPECT_EQ(told["кто"], "Иван Петров");
      }
      if (c.number == "888") {
        EXPECT_FALSE(told.contains("кто"));
      }
      kept.push_back(std::move(p));
    } else {
      EXPECT_EQ(as_json(p->read_text()), (Json{{"t", c.refusal}}));
      EXPECT_TRUE(p->ends());
    }
  }
}

TEST_F(Relay, AgentsThatMayNotHoldTheirNumberAreTurnedAway) {
  Settings s = settings();
  s.rules.machines = *parse_machines("777 acme " + digest("secret-777") + "\n");
  start(std::move(s));
  // This agent holds kMachine. A second agent for the same number is closed, and the first one
  // goes on serving a page below.
  auto a = agent();
  // The number is held: a second connection for it is closed, the first goes on.
  auto second = agent();
  EXPECT_TRUE(second->ends());
  // A listed machine without its secret, or with another.
  auto without = agent("777");
  EXPECT_TRUE(without->ends());
  auto wrong = WsClient::open(port_, "/agent");
  ASSERT_TRUE(wrong->send_text(hello("777", true, "secret-778")));
  EXPECT_TRUE(wrong->ends());
  auto [p, place] = joined_page(*a, "op");
  ASSERT_TRUE(a->send_binary(addressed(place, "ok")));
  EXPECT_EQ(p->read()->data, "ok");
}

TEST_F(Relay, HellosThatAreNotHellos) {
  Settings s = settings();
  // With hello_timeout at 300 ms, the silent agent is closed well inside the 20-second wait of
  // ends().
  s.limits.hello_timeout = 300ms;
  start(std::move(s));
  const std::string bad[] = {"not json", "[1]", R"({"id":"12ab"})", R"({"id":""})", R"({"version":"1"})"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto a = WsClient::open(port_, "/agent");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->send_text(text));
    EXPECT_TRUE(a->ends());
  }
  auto binary = WsClient::open(port_, "/agent");
  // A hello sent as a binary frame is refused even when its JSON is valid.
  ASSERT_TRUE(binary->send_binary(hello(kMachine)));
  EXPECT_TRUE(binary->ends());
  auto silent = WsClient::open(port_, "/agent");
  EXPECT_TRUE(silent->ends());
  // None of them took the number.
  auto a = agent();
  auto [p, place] = joined_page(*a, "op");
  EXPECT_GE(place, 0);
}

TEST_F(Relay, BadInputFromAPageEndsNothing) {
  start(settings());
  auto a = agent();
  auto [p, place] = joined_page(*a, "op");
  auto [other, other_place] = joined_page(*a, "other");
  // None of these reaches the agent; "operator" would name another operator.
  const std::vector<std::string> junk_texts = {
      "", "not json", "{\"t\":", "[1,2]", "42", "\"s\"", "{\"t\":\"operator\",\"op\":\"other\",\"кто\":\"Начальник\"}",
      "{\"t\":\"operator_gone\"}", "{\"t\":\"ice\",\"servers\":[]}", std::string(100000, '[')};
  for (const auto& junk : junk_texts) {
    ASSERT_TRUE(p->send_text(junk));
  }
  // A binary frame from a page is dropped as well.
  ASSERT_TRUE(p->send_binary("\x01\x02"));
  ASSERT_TRUE(p->send_text(R"({"t":"refresh"})"));
  // The next text the agent sees is the refresh, carrying the page's place, which shows that every
  // earlier message was dropped.
  Json next = as_json(a->read_text());
  EXPECT_EQ(next, Json::parse(R"({"t":"refresh","slot":)" + std::to_string(place) + "}"));
  ASSERT_TRUE(a->send_binary(addressed(other_place, "fine")));
  EXPECT_EQ(other->read()->data, "fine");
}

TEST_F(Relay, BadInputFromAnAgentEndsNothing) {
  start(settings());
  auto a = agent();
  auto [p, place] = joined_page(*a, "op");
  // Each line is bad in its own way: not an object, a slot with no page, a slot that is not a
  // number, a journal line with an embedded newline, an unknown type, and a numeric type. None may
  // end the agent's socket.
  for (const std::string junk : {"not json", "[]", R"({"t":"rtc-answer","slot":250})", R"({"t":"rtc-answer","slot":"x"})",
                                 R"({"t":"журнал","строка":"line\nforged"})", R"({"t":"unknown"})", R"({"t":5})"}) {
    ASSERT_TRUE(a->send_text(junk));
  }
  // An empty binary frame has no place byte, and place 250 has no page; both are dropped.
  ASSERT_TRUE(a->send_binary(""));
  ASSERT_TRUE(a->send_binary(addressed(250, "nobody there")));
  ASSERT_TRUE(a->send_binary(addressed(place, "fine")));
  auto f = p->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "fine");
}

TEST_F(Relay, AnOversizedPageMessageEndsThatPageOnly) {
  start(settings());
  auto a = agent();
  auto [big, big_place] = joined_page(*a, "big");
  auto [other, other_place] = joined_page(*a, "other");
  (void)big->send_text("{\"t\":\"text\",\"s\":\"" + std::string(2 << 20, 'x') + "\"}");  // may fail midway
  EXPECT_TRUE(big->ends());
  // Only the big page is gone; the agent is told its place, and the other page still gets frames.
  EXPECT_EQ(as_json(a->read_text()), Json::parse(R"({"t":"operator_gone","slot":)" + std::to_string(big_place) + "}"));
  ASSERT_TRUE(a->send_binary(addressed(other_place, "fine")));
  EXPECT_EQ(other->read()->data, "fine");
}

TEST_F(Relay, ASlowPageIsDroppedAndStallsNeitherTheAgentNorAnotherPage) {
  Settings s = settings();
  s.limits.page_queue_max = 1 << 20;
  start(std::move(s));
  auto a = agent();
  auto [slow, slow_place] = joined_page(*a, "slow");
  auto [quick, quick_place] = joined_page(*a, "quick");
  // The slow page reads nothing. The agent's sends all complete, and the
  // quick page gets every message in order.
  const std::string big(512 << 10, 'p');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(a->send_binary(addressed(slow_place, big)));
    ASSERT_TRUE(a->send_binary(addressed(quick_place, "m" + std::to_string(i))));
  }
  // The quick page gets all 64 of its messages, in the order they were sent.
  for (int i = 0; i < 64; ++i) {
    auto f = quick->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, "m" + std::to_string(i));
  }
  EXPECT_EQ(as_json(a->read_text()), Json::parse(R"({"t":"operator_gone","slot":)" + std::to_string(slow_place) + "}"));
  EXPECT_TRUE(slow->ends());
}

TEST_F(Relay, AFloodingPageWaitsForItsMachineAloneAndLosesNothing) {
  Settings s = settings();
  // With 16 KiB in flight per page, the 5000 texts from the flooding page are held back while the
  // agent reads nothing, but none is lost.
  s.limits.page_in_flight_max = 16 << 10;
  start(std::move(s));
  auto a = agent();
  auto [flood, flood_place] = joined_page(*a, "flood");
  auto [other, other_place] = joined_page(*a, "other");
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(flood->send_text(R"({"t":"move","x":)" + std::to_string(i) + "}"));
  // While the agent has not read any of it, it still reaches the other page,
  // and the relay still answers.
  ASSERT_TRUE(a->send_binary(addressed(other_place, "through")));
  // The other page and the HTTP side still get answers while the flood waits.
  EXPECT_EQ(other->read()->data, "through");
  EXPECT_EQ(testing::http_get(port_, "/api/ice").status, 404u);
  for (int i = 0; i < kCount; ++i) {
    // All 5000 texts then reach the agent in order, each carrying the flooding page's place.
    Json m = as_json(a->read_text());
    ASSERT_EQ(m.value("x", -1), i);
    ASSERT_EQ(m.value("slot", -1), flood_place);
  }
}

TEST_F(Relay, ConnectionLimits) {
  Settings s = settings();
  s.limits.pages_per_address = 2;
  start(std::move(s));
  auto a = agent();
  auto [p1, s1] = joined_page(*a, "one");
  auto [p2, s2] = joined_page(*a, "two");
  std::string error;
  // Two pages are already open from this address, so the third is answered 503 at the handshake.
  EXPECT_FALSE(page("three", {}, kMachine, &error));
  EXPECT_NE(error.find("503"), std::string::npos) << error;
  p1->close();
  EXPECT_EQ(as_json(a->read_text())["t"], "operator_gone");
  // The count follows the pages that leave.
  for (int tries = 0; tries < 100; ++tries) {
    if (auto p3 = page("three")) return;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "a page that left still counts";
}

TEST_F(Relay, AtMostSoManyConnections) {
  Settings s = settings();
  s.limits.max_connections = 2;
  start(std::move(s));
  auto a = agent();
  auto b = agent("2");
  auto c = WsClient::open(port_, "/agent");
  // Two connections are open, so a third is refused before the handshake completes.
  EXPECT_FALSE(c);
  b->close();
  for (int tries = 0; tries < 100; ++tries) {
    if (WsClient::open(port_, "/agent")) return;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "a closed connection still counts";
}

TEST_F(Relay, ASilentHeadIsDropped) {
  Settings s = settings();
  s.limits.head_timeout = 300ms;
  start(std::move(s));
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  char byte;
  beast::error_code ec;
  // Nothing is ever sent on this socket. With head_timeout at 300 ms, the read blocks until the
  // relay closes it, and then returns an error.
  socket.read_some(asio::buffer(&byte, 1), ec);  // returns when the relay closes
  EXPECT_TRUE(ec);
}

TEST_F(Relay, AnAgentThatStopsAnsweringPingsLetsItsNumberGo) {
  Settings s = settings();
  s.limits.idle_timeout = 600ms;
  start(std::move(s));
  // Pings are only answered while the client runs its io during a read, and this one never reads
  // again.
  auto gone = agent();  // never reads again, so never answers a ping
  for (int tries = 0; tries < 100; ++tries) {
    auto again = agent();
    // A frame here is a failure, since no ICE servers are set. While the old agent holds the
    // number, the new one is closed quickly without a time-out.
    if (again->read(300ms)) {
      ADD_FAILURE() << "nothing is sent to an agent without ICE servers";
      return;
    }
    // A read that waits its full 300 ms means the new agent was kept, so the number had been let
    // go.
    if (again->timed_out()) return;  // kept: the number was free
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the silent agent kept its number";
}

TEST_F(Relay, OverTls) {
  auto ca = testing::make_test_ca(dir_, "DNS:localhost,IP:127.0.0.1");
  Settings s = settings();
  s.certificate_file = ca.certificate_file;
  s.key_file = ca.key_file;
  start(std::move(s));
  asio::ssl::context trusting(asio::ssl::context::tls_client);
  trusting.load_verify_file(ca.ca_file);
  auto a = WsClient::open(port_, "/agent", {}, &trusting);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->send_text(hello(kMachine)));
  // No key file is set, so any offered key lets the page in.
  auto p = WsClient::open(port_, "/op/" + kMachine + "?op=tls", {"tandro-key.k"}, &trusting);
  ASSERT_TRUE(p);
  Json told = as_json(a->read_text());
  ASSERT_EQ(told["t"], "operator");
  ASSERT_TRUE(a->send_binary(addressed(told["slot"].get<int>(), "secret picture")));
  EXPECT_EQ(p->read()->data, "secret picture");

  // Another name, or no trust in the test authority: no connection.
  EXPECT_FALSE(WsClient::open(port_, "/agent", {}, &trusting, "relay.example"));
  asio::ssl::context system_only(asio::ssl::context::tls_client);
  system_only.set_default_verify_paths();
  EXPECT_FALSE(WsClient::open(port_, "/agent", {}, &system_only));
}

// The executable itself: its arguments, its listening line, its page.
TEST(RelayProgram, StartsServesAndHashes) {
  // echo adds a newline, but the printed digest equals digest("key-a"), so the newline is not part
  // of the hashed key.
  FILE* hash = popen("echo key-a | " TANDRO_RELAY_PATH " --hash", "r");
  char line[128] = {};
  ASSERT_TRUE(fgets(line, sizeof line, hash));
  pclose(hash);
  EXPECT_EQ(std::string(line), digest("key-a") + "\n");

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The child's stdout becomes the pipe, and it runs the relay on a port the system picks. If exec
  // fails, _exit(127) keeps the child from going on to run the test.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(TANDRO_RELAY_PATH, TANDRO_RELAY_PATH, "--listen", "127.0.0.1:0", nullptr);
    _exit(127);
  }
  // Closing the parent's write end lets read see end-of-file if the child dies before printing a
  // line; otherwise the loop would block.
  close(out[1]);
  std::string first;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
  const std::string prefix = "[relay] слушаю ws://127.0.0.1:";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  // stoi reads the digits after the prefix and stops at the first character that is not a digit.
  const auto port = static_cast<uint16_t>(std::stoi(first.substr(prefix.size())));
  EXPECT_EQ(testing::http_get(port, "/v/42").status, 200u);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  // After SIGTERM the relay must exit on its own, not die from the signal.
  EXPECT_TRUE(WIFEXITED(status));

  // Given only --cert, the program exits with a non-zero status, which system returns.
  EXPECT_NE(system(TANDRO_RELAY_PATH " --cert only.pem >/dev/null 2>&1"), 0);
}

}  // namespace
}  // namespace tandro::relay
