// The relay's pure parts: its address table, who it lets in, what it adds to
// and takes from messages, and how the switchboard hands out places.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/io_context.hpp>

#include "access.h"
#include "messages.h"
#include "routes.h"
#include "settings.h"
#include "switchboard.h"

namespace tandro::relay {
namespace {

// Each case drives route() with a method and a target and checks three outputs: the target kind,
// the machine number and the op string. The number is filled only for the page and operator-socket
// targets and is empty otherwise. A 9-digit number routes to the page, while the 33-digit one is
// not_found, so the number's length is capped somewhere below 33 digits.
TEST(RelayRoutes, Table) {
  struct Case {
    const char* method;
    const char* target;
    Target want;
    const char* number;
    std::optional<std::string> op;
  };
  // In the op cases, a bad op value still routes to the operator socket and only clears op.
  // Letters, digits, '-' and '_' are kept; an empty op, a percent escape and the long run of 'a'
  // all give nothing. Op is also found when it is not the first query parameter. A non-digit
  // number ("4x2") makes the whole target not_found, and POST on a page path answers
  // method_not_allowed instead.
  const Case cases[] = {
      {"GET", "/v/123456789", Target::page, "123456789", {}},
      {"GET", "/v/12a", Target::not_found, "", {}},
      {"GET", "/v/", Target::not_found, "", {}},
      {"GET", "/v/123/", Target::not_found, "", {}},
      {"GET", "/v/123456789012345678901234567890123", Target::not_found, "", {}},  // 33 digits
      {"POST", "/v/1", Target::method_not_allowed, "", {}},
      {"GET", "/style.css?v=1.58.0", Target::style, "", {}},
      {"GET", "/api/ice", Target::ice, "", {}},
      {"GET", "/agent", Target::agent_socket, "", {}},
      {"GET", "/op/42?op=3f2a-9b_X", Target::operator_socket, "42", "3f2a-9b_X"},
      {"GET", "/op/42?x=1&op=abc", Target::operator_socket, "42", "abc"},
      {"GET", "/op/42", Target::operator_socket, "42", {}},
      {"GET", "/op/42?op=", Target::operator_socket, "42", {}},
      {"GET", "/op/42?op=a%22b", Target::operator_socket, "42", {}},
      {"GET", "/op/42?op=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", Target::operator_socket, "42", {}},
      {"GET", "/op/4x2?op=a", Target::not_found, "", {}},
      {"GET", "/", Target::not_found, "", {}},
      {"GET", "/ws", Target::not_found, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // SCOPED_TRACE above tags each failure with its target, so one loop can report many cases.
    const Routed r = route(c.method, c.target);
    EXPECT_EQ(r.target, c.want);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.op, c.op);
  }
}

TEST(RelayRoutes, PageCarriesTheMachinesSocketPathAndTheVersion) {
  // page_for fills the page template: the socket path must appear quoted, the style link must
  // carry the version, and neither placeholder may survive.
  const std::string page = page_for("123456789");
  EXPECT_NE(page.find("\"/op/123456789\""), std::string::npos);
  EXPECT_NE(page.find("/style.css?v=1.58.0"), std::string::npos);
  EXPECT_EQ(page.find("__WS_PATH__"), std::string::npos);
  EXPECT_EQ(page.find("__ВЕРСИЯ__"), std::string::npos);
  EXPECT_FALSE(style_sheet().empty());
}

// offered_key reads a Sec-WebSocket-Protocol list. The key is the text after "tandro-key." in the
// entry that carries it, and echo is that whole entry. When no entry carries a key, echo falls
// back to the first entry ("chat"). An empty header gives no echo at all. relay_test checks that
// the handshake answers with this echo.
TEST(RelayRoutes, OfferedKey) {
  EXPECT_EQ(offered_key("tandro-key.abc").key, "abc");
  EXPECT_EQ(offered_key("tandro-key.abc").echo, "tandro-key.abc");
  EXPECT_EQ(offered_key("chat, tandro-key.k1").key, "k1");
  EXPECT_EQ(offered_key("chat, tandro-key.k1").echo, "tandro-key.k1");
  EXPECT_EQ(offered_key("chat").key, std::nullopt);
  EXPECT_EQ(offered_key("chat").echo, "chat");
  EXPECT_EQ(offered_key("").echo, std::nullopt);
}

// A key file line is a digest, an organisation and then an optional name that may contain spaces;
// comment and blank lines are skipped. A machines line is a number, its owning organisation and
// the digest of its secret. Here key-a belongs to acme with a name, key-b belongs to other without
// one, and machine 111 is owned by acme.
Rules sample_rules() {
  Rules rules;
  rules.keys = *parse_keys(digest("key-a") + " acme Иван Петров\n# comment\n\n" + digest("key-b") + " other\n");
  rules.machines = *parse_machines("111 acme " + digest("secret-111") + "\n");
  return rules;
}

TEST(RelayAccess, PagesByKeyAndOrganisation) {
  const Rules rules = sample_rules();
  struct Case {
    const char* number;
    std::optional<std::string_view> key;
    std::optional<std::string> refusal;
    std::optional<std::string> name;
  };
  // For unowned machine 222, any listed key is let in and a missing or unknown key is refused with
  // "ключ". For 111, owned by acme, key-b of organisation other is refused with "чужой". The name
  // comes only from the key's line.
  const Case cases[] = {
      {"222", std::nullopt, "ключ", {}},
      {"222", "wrong", "ключ", {}},
      {"222", "key-a", {}, "Иван Петров"},
      {"222", "key-b", {}, {}},  // no name in the file: none for the machine
      {"111", "key-a", {}, "Иван Петров"},
      {"111", "key-b", "чужой", {}},
      {"111", "wrong", "ключ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.number) + " " + std::string(c.key.value_or("-")));
    const PageVerdict v = admit_page(rules, c.number, c.key);
    EXPECT_EQ(v.refusal, c.refusal);
    EXPECT_EQ(v.name, c.name);
  }
}

TEST(RelayAccess, WithoutKeysAnyPageButNoneForAnOwnedMachine) {
  // Without a key file, pages for unowned machines need no key and a nonsense key is ignored. An
  // owned machine still refuses every page, because no key can show the owning organisation.
  Rules rules = sample_rules();
  rules.keys.reset();
  EXPECT_EQ(admit_page(rules, "222", std::nullopt).refusal, std::nullopt);
  EXPECT_EQ(admit_page(rules, "222", "anything").refusal, std::nullopt);
  EXPECT_EQ(admit_page(rules, "111", "key-a").refusal, "чужой");
}

TEST(RelayAccess, AgentsOfListedMachinesShowTheirSecret) {
  // An agent for a listed machine is let in only when its secret's digest matches the machines
  // file. An unlisted number needs no secret.
  const Rules rules = sample_rules();
  EXPECT_TRUE(admit_agent(rules, "111", "secret-111"));
  EXPECT_FALSE(admit_agent(rules, "111", "secret-112"));
  EXPECT_FALSE(admit_agent(rules, "111", std::nullopt));
  EXPECT_TRUE(admit_agent(rules, "222", std::nullopt));
}

TEST(RelayAccess, FilesWithMistakesAreRefused) {
  // One bad line refuses the whole file: a first field that is not a digest, a missing
  // organisation, a non-digit number, or an extra field. An ICE list must be an array, and each
  // entry needs "urls".
  EXPECT_FALSE(parse_keys("abc acme name\n"));  // not a digest
  EXPECT_FALSE(parse_keys(digest("k") + "\n"));   // no organisation
  EXPECT_FALSE(parse_machines("12x acme " + digest("s") + "\n"));
  EXPECT_FALSE(parse_machines("12 acme " + digest("s") + " extra\n"));
  EXPECT_FALSE(parse_ice("{}"));
  EXPECT_FALSE(parse_ice("[{\"username\":\"u\"}]"));
  EXPECT_TRUE(parse_ice("[{\"urls\":[\"stun:stun.example:3478\"]}]"));
  // This pins digest's exact 64-hex-character output for a fixed input, because hashed entries in
  // the key and machine files are compared with it.
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RelayMessages, Hello) {
  // read_hello takes id as a non-empty string of digits. The two flag keys set addressed and
  // many_operators, and "секрет" becomes secret.
  auto h = read_hello(R"({"id":"123456789","version":"1.58.0","адресные_кадры":true,"сеанс_на_каждого":true,"секрет":"s"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->number, "123456789");
  EXPECT_TRUE(h->addressed);
  EXPECT_TRUE(h->many_operators);
  EXPECT_EQ(h->secret, "s");
  // Every malformed hello is refused: empty text, an array, no id, a numeric id, an id with a
  // space, an empty id, and truncated JSON.
  for (const char* bad : {"", "[]", "{}", R"({"id":123})", R"({"id":"12 3"})", R"({"id":""})", "{\"id\":\"1\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_hello(bad));
  }
}

TEST(RelayMessages, ComposedInKeyOrder) {
  // Keys come out sorted ("op", "slot", "t", "кто"), and absent optional fields are left out. 255
  // is the highest place a slot can name.
  EXPECT_EQ(operator_message(7, std::string("op1"), std::string("Иван")), R"({"op":"op1","slot":7,"t":"operator","кто":"Иван"})");
  EXPECT_EQ(operator_message(0, std::nullopt, std::nullopt), R"({"slot":0,"t":"operator"})");
  EXPECT_EQ(operator_gone_message(255), R"({"slot":255,"t":"operator_gone"})");
  EXPECT_EQ(refusal_message("чужой"), R"({"t":"чужой"})");
}

TEST(RelayMessages, PageTextsGetTheirPlaceAndNothingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The page's own "slot" is overwritten with the place given (4), and every other field passes
  // through. Non-objects are dropped. So are the types the relay itself sends to the agent
  // ("operator", "operator_gone", "ice"), so a page cannot forge them.
  const Case cases[] = {
      {R"({"t":"code","code":"123"})", R"({"code":"123","slot":4,"t":"code"})"},
      {R"({"t":"move","slot":9,"x":1})", R"({"slot":4,"t":"move","x":1})"},  // a page does not choose its place
      {R"({"x":1})", R"({"slot":4,"x":1})"},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {"\"text\"", std::nullopt},
      {R"({"t":"operator","op":"other","кто":"Начальник"})", std::nullopt},
      {R"({"t":"operator_gone"})", std::nullopt},
      {R"({"t":"ice","servers":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = page_text_for_agent(c.in, 4);
    ASSERT_EQ(t.has_value(), c.out.has_value());
    if (t) {
      EXPECT_EQ(t->for_agent, *c.out);
    }
  }
}

TEST(RelayMessages, AgentTexts) {
  // A place must be an integer from 0 to 255. Values of 256, -1 and "3" give none, but names_place
  // stays true whenever a "slot" key is present. This lets the relay tell an answer with no slot,
  // which goes to the only page, from one with a bad slot.
  EXPECT_EQ(read_agent_text(R"({"t":"rtc-answer","slot":3})")->place, 3);
  EXPECT_EQ(read_agent_text(R"({"t":"rtc-answer","slot":256})")->place, std::nullopt);
  EXPECT_EQ(read_agent_text(R"({"t":"rtc-answer","slot":-1})")->place, std::nullopt);
  EXPECT_EQ(read_agent_text(R"({"t":"rtc-answer","slot":"3"})")->place, std::nullopt);
  EXPECT_TRUE(read_agent_text(R"({"t":"rtc-answer","slot":"3"})")->names_place);
  EXPECT_FALSE(read_agent_text(R"({"t":"rtc-answer"})")->names_place);
  EXPECT_EQ(read_agent_text(R"({"t":"журнал","строка":"x"})")->journal_line, "x");
  EXPECT_FALSE(read_agent_text("[]"));
}

// The switchboard, without sockets: outboxes are its only view of connections.
struct Board : ::testing::Test {
  // Nothing in this fixture runs io, so queued messages stay queued and queued_bytes counts every
  // one.
  boost::asio::io_context io;
  Switchboard board{SwitchboardLimits{256, std::chrono::hours(1)}};
  // max bounds an outbox's queued bytes; a page that overflows it is closed, as
  // AFullPageIsDroppedAndOthersGoOn shows.
  std::shared_ptr<Outbox> box(size_t max = 1 << 20) { return std::make_shared<Outbox>(io.get_executor(), max); }
  static Message text(std::string s) { return Message{std::make_shared<const std::string>(std::move(s)), false, nullptr}; }
};

TEST_F(Board, PlacesAreUniqueAndALeftPlaceRests) {
  auto agent = box();
  // The flag true lets this agent hold many operators; a second attach for the same number is
  // refused while the first holds it.
  ASSERT_TRUE(board.attach_agent("1", agent, true));
  EXPECT_FALSE(board.attach_agent("1", box(), true));
  std::vector<std::shared_ptr<Outbox>> pages;
  std::set<int> places;
  for (int i = 0; i < 256; ++i) {
    pages.push_back(box());
    auto j = board.join_page("1", pages.back(), std::nullopt, std::nullopt);
    ASSERT_EQ(j.result, Switchboard::Join::joined);
    places.insert(j.place);
  }
  EXPECT_EQ(places.size(), 256u);
  EXPECT_EQ(board.join_page("1", box(), std::nullopt, std::nullopt).result, Switchboard::Join::busy);
  board.leave_page("1", 17, pages[17].get());
  // Place 17 is free but resting: the agent may still be sending to its old operator.
  EXPECT_EQ(board.join_page("1", box(), std::nullopt, std::nullopt).result, Switchboard::Join::busy);
  // The agent was told of all 256 joins and of the one leave. Because nothing drains its outbox,
  // its queued bytes equal the sum of those 257 messages.
  size_t told = operator_gone_message(17).size();
  for (int i = 0; i < 256; ++i) told += operator_message(static_cast<uint8_t>(i), std::nullopt, std::nullopt).size();
  EXPECT_EQ(agent->queued_bytes(), told);
}

TEST_F(Board, OneOperatorForAnAgentWithoutSessionsForEach) {
  // An agent attached with false takes one page, so the second page is busy. A number with no
  // agent is offline.
  ASSERT_TRUE(board.attach_agent("1", box(), false));
  EXPECT_EQ(board.join_page("1", box(), std::nullopt, std::nullopt).result, Switchboard::Join::joined);
  EXPECT_EQ(board.join_page("1", box(), std::nullopt, std::nullopt).result, Switchboard::Join::busy);
  EXPECT_EQ(board.join_page("2", box(), std::nullopt, std::nullopt).result, Switchboard::Join::offline);
}

TEST_F(Board, AFullPageIsDroppedAndOthersGoOn) {
  ASSERT_TRUE(board.attach_agent("1", box(), true));
  // The slow outbox holds 100 bytes but is sent ten 30-byte texts, 300 bytes in all, so it is
  // closed. The quick one keeps all 300 bytes.
  auto slow = box(100);
  auto quick = box(1 << 20);
  const auto a = board.join_page("1", slow, std::nullopt, std::nullopt).place;
  const auto b = board.join_page("1", quick, std::nullopt, std::nullopt).place;
  for (int i = 0; i < 10; ++i) {
    board.to_page("1", a, text(std::string(30, 'x')));
    board.to_page("1", b, text(std::string(30, 'y')));
  }
  EXPECT_TRUE(slow->closed());
  EXPECT_FALSE(quick->closed());
  EXPECT_EQ(quick->queued_bytes(), 300u);
}

TEST_F(Board, TheMachineLeavingEndsItsPages) {
  auto agent = box();
  ASSERT_TRUE(board.attach_agent("1", agent, true));
  auto page = box();
  board.join_page("1", page, std::nullopt, std::nullopt);
  // detach_agent compares the outbox with the holder's, so another outbox leaves the agent
  // attached.
  board.detach_agent("1", box().get());  // not the holder: nothing happens
  EXPECT_TRUE(board.has_agent("1"));
  board.detach_agent("1", agent.get());
  EXPECT_FALSE(board.has_agent("1"));
  // Pages are only set finishing, not closed at once. The number is free again right away.
  EXPECT_TRUE(page->finishing());
  EXPECT_TRUE(board.attach_agent("1", box(), true));
}

}  // namespace
}  // namespace tandro::relay
