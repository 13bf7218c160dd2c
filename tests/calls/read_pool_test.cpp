// The server's read pool over a database a collector starts writing after the view
// started: a view that could only read the file as it was is not kept, so the calls the
// collector stores show.
#include "calls/read_pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/common/other_user.h"
#include "tests/common/temp_dir.h"

namespace calls {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

bool WaitFor(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ReadPool, AViewStartedBeforeTheCollectorSeesItsCalls) {
  TempDir dir, signals;
  // The view's user may read the database but make nothing beside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(signals.path().c_str(), 0777), 0);
  const std::string path = dir / kDatabaseName;
  {
    Database db(path, Database::Mode::kWrite);
    db.Add({{"06/11/13 08:00 101 0001 0123 00:01'00", ""}}, DateOrder::kDMY);
  }
  ASSERT_FALSE(Exists(path + "-wal"));
  const std::string viewed = signals / "viewed", checked = signals / "checked";
  // The collector starts once the view has read the file alone, and runs until the view
  // has looked again. Started before the view's process, it touches no database until then.
  std::atomic<bool> collector_ok{false};
  std::thread collector([&] {
    if (!WaitFor(viewed, 20s)) return;
    Database db(path, Database::Mode::kWrite);
    db.Add({{"06/11/13 08:01 102 0001 0124 00:01'00", ""}}, DateOrder::kDMY);
    collector_ok = Exists(path + "-wal");
    WaitFor(checked, 20s);
  });
  const auto view = test_support::RunAsNobody([&](std::string& out) {
    ReadPool pool(path);
    {
      auto lease = pool.Acquire();
      out += "frozen=" + std::to_string(ReadsFrozenFile(*lease)) +
             " first=" + std::to_string(ReadNewestCall(*lease).id);
    }
    std::FILE* f = std::fopen(viewed.c_str(), "w");
    if (f) std::fclose(f);
    std::int64_t newest = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (newest != 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      auto lease = pool.Acquire();
      newest = ReadNewestCall(*lease).id;
    }
    out += " then=" + std::to_string(newest);
    f = std::fopen(checked.c_str(), "w");
    if (f) std::fclose(f);
    return 0;
  });
  collector.join();
  EXPECT_TRUE(collector_ok);
  EXPECT_EQ(view.status, 0) << view.output;
  EXPECT_EQ(view.output, "frozen=1 first=1 then=2");
}

}  // namespace
}  // namespace calls
