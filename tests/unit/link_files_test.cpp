// File transfer through the relay link's dispatcher, with a recording relay:
// the gate, the records reaching only the operator concerned, an upload
// cancelled by its operator leaving, and a fetch arriving whole.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "link/dispatch.h"
#include "link/files_road.h"
#include "platform/fake/fake_platform.h"
#include "record_decoder.h"
#include "temp_dir.h"

namespace tandro::link {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LinkFiles : ::testing::Test {
  // Two threads run io, so dispatch and the senders keep going while the test blocks on futures.
  LinkFiles() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    session.strand = asio::make_strand(io);
    session.injector = &injector;
    // The relay double keeps every binary frame under mutex for records_for and drops text frames.
    session.sink = std::make_shared<RelaySink>(
        session.strand, [this](bool binary, asio::const_buffer b) -> asio::awaitable<boost::system::error_code> {
          const auto* p = static_cast<const uint8_t*>(b.data());
          std::lock_guard lock(mutex);
          if (binary) relayed.emplace_back(p, p + b.size());
          co_return boost::system::error_code{};
        });
    session.texts = std::make_shared<OutgoingTexts>(session.strand);
    session.access = std::make_shared<Access>();
    session.access->app = session.app;
    // Uploads go to Desktop/Tandro in the temporary home, the folder the tests inspect.
    session.uploads = std::make_shared<files::Uploads>([this]() -> Result<fs::path> { return folder(); });
    wire_access(session);
    // Places 1 and 2 get watchers for op1 and op2 in their initial state; open() grants one of
    // them.
    for (uint8_t place : {1, 2}) {
      Смотрящий w;
      w.op = fmt::format("op{}", place);
      session.access->watchers.emplace(place, w);
    }
  }
  ~LinkFiles() {
    // Watchers are dropped before the runtime stops. Then the work guard is released so that
    // io.run can return and the threads can be joined.
    session.access->watchers.clear();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void SetUp() override { platform::fake::reset(); }

  fs::path folder() const { return home.path() / "Desktop" / "Tandro"; }
  void open(uint8_t place) { session.access->watchers.at(place).access->store(kOpen); }
  void run(const json::Json& msg) {
    // Runs one message through dispatch on the session strand and waits for it to finish.
    asio::co_spawn(session.strand, dispatch(session, json::compact(msg)), asio::use_future).get();
  }
  // The records the relay carried to `place`, waiting up to 5 s for `count`.
  std::vector<test::Record> records_for(uint8_t place, size_t count = 0) {
    // Polls up to 500 times, 10 ms apart. Frames whose first byte is the place are decoded after
    // that byte. With count 0 the first pass returns whatever is there, and if count is never
    // reached the result is empty.
    for (int i = 0; i < 500; ++i) {
      std::vector<test::Record> out;
      {
        std::lock_guard lock(mutex);
        for (const auto& m : relayed) {
          if (m.empty() || m[0] != place) continue;
          auto r = test::decode_message(std::span(m).subspan(1));
          EXPECT_TRUE(r);
          if (r) out.insert(out.end(), r->begin(), r->end());
        }
      }
      if (out.size() >= count) return out;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  testing::HomeScope home;
  // Outlives the runtime: coroutines still held by io own injector sources.
  input::Injector injector;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  LinkSession session;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> relayed;
};

// Base64 of the string's raw bytes, as chunk data travels in file-chunk messages.
std::string b64(std::string_view s) {
  return base64::encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST_F(LinkFiles, NothingPassesWithoutOpenAccess) {
  testing::TempDir elsewhere;
  ASSERT_TRUE(files::write(elsewhere.path() / "secret", "x"));
  // Every listed state except 2, the one open() stores: none of the five file messages may write,
  // read or relay anything.
  for (uint8_t state : {1, 3, 4, 5, 6}) {
    session.access->watchers.at(1).access->store(state);
    run({{"t", "file-begin"}, {"slot", 1}, {"name", "a.txt"}, {"size", 1}});
    run({{"t", "file-chunk"}, {"slot", 1}, {"data", b64("a")}});
    run({{"t", "file-end"}, {"slot", 1}});
    run({{"t", "file-cancel"}, {"slot", 1}});
    run({{"t", "file-get"}, {"slot", 1}, {"path", (elsewhere.path() / "secret").string()}});
  }
  run({{"t", "file-begin"}, {"slot", 7}, {"name", "a.txt"}, {"size", 1}});  // no watcher at all
  // Gives any asynchronous work time to act before checking that no folder and no frame appeared.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(folder()));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(relayed.empty());
}

TEST_F(LinkFiles, UploadNotesGoToItsOperatorAndHisLeavingCancelsIt) {
  open(1);
  open(2);
  // A bus subscriber taken before the transfer shows that the notes go only into their operator's
  // records, not onto the bus.
  auto bus = session.app.bus.subscribe();
  // The leading ../ is dropped from the name, so the file lands as отчёт.pdf inside the folder, as
  // the checks below show.
  run({{"t", "file-begin"}, {"slot", 1}, {"name", "../отчёт.pdf"}, {"size", 5}});
  run({{"t", "file-chunk"}, {"slot", 1}, {"data", b64("hello")}});
  // Place 2 tries to begin while place 1's upload is running and is told that it is busy, in its
  // own records only.
  run({{"t", "file-begin"}, {"slot", 2}, {"name", "his.txt"}, {"size", 1}});
  run({{"t", "file-end"}, {"slot", 1}});
  auto mine = records_for(1, 2);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].text(), "принимаю отчёт.pdf");
  EXPECT_EQ(mine[1].text(), "готово: отчёт.pdf");
  auto his = records_for(2, 1);
  ASSERT_EQ(his.size(), 1u);
  EXPECT_EQ(his[0].text(), "занято: идёт приём файла от другого оператора");
  EXPECT_EQ(*files::read(folder() / "отчёт.pdf"), "hello");
  EXPECT_EQ(bus.try_receive().kind, Received::Kind::nothing) << "nothing on the bus every viewer reads";

  // Operator 2 begins, then leaves mid-way: nothing stays behind.
  run({{"t", "file-begin"}, {"slot", 2}, {"name", "half.bin"}, {"size", 10}});
  run({{"t", "file-chunk"}, {"slot", 2}, {"data", b64("abc")}});
  // The upload now belongs to place 2, so that operator's operator_gone message cancels it and
  // leaves no part of half.bin behind.
  EXPECT_EQ(session.uploads->owner(), 2);
  run({{"t", "operator_gone"}, {"slot", 2}});
  EXPECT_FALSE(session.uploads->in_progress());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"отчёт.pdf"});
}

TEST_F(LinkFiles, AFetchReachesItsOperatorAloneByteForByte) {
  open(1);
  open(2);
  auto bus = session.app.bus.subscribe();
  std::string data;
  // A little over three blocks of 65536 varied bytes, so the fetch needs several data records.
  for (size_t i = 0; i < 3 * 65536 + 100; ++i) data += char((i * 131) >> 3);
  ASSERT_TRUE(files::write(home.path() / "выгрузка.bin", data));
  run({{"t", "file-get"}, {"slot", 1}, {"path", (home.path() / "выгрузка.bin").string()}});
  // One start record, four data records and one end record, all addressed to place 1 alone.
  auto got = records_for(1, 6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].code, kFileStart);
  EXPECT_EQ(got[0].text(), "выгрузка.bin");
  std::string joined;
  for (size_t i = 1; i < 5; ++i) joined += got[i].text();
  EXPECT_TRUE(joined == data);
  EXPECT_EQ(got[5].code, kFileEnd);
  EXPECT_TRUE(records_for(2).empty());
  EXPECT_EQ(bus.try_receive().kind, Received::Kind::nothing);
}

TEST_F(LinkFiles, AFetchStopsWhenItsOperatorIsGone) {
  open(1);
  const Смотрящий& w = session.access->watchers.at(1);
  // delivery_to gives a sender for place 1's watcher that reports whether it could deliver.
  auto delivery = delivery_to(session, 1, w);
  EXPECT_TRUE(delivery(Bytes{11, 0, 0, 0, 0, 0}));
  // Once the watcher's stop flag is set, delivery refuses, so only the first record ever reaches
  // the relay.
  w.stop->store(true);
  EXPECT_FALSE(delivery(Bytes{11, 1, 0, 0, 0, 0}));
  EXPECT_EQ(records_for(1, 1).size(), 1u);
}

}  // namespace
}  // namespace tandro::link
