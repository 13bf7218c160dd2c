// Journal benchmark: builds a journal of 1,000,000 records of 120 characters (about
// 122 MB) in a temporary directory, then measures the start-up load into the RX window
// model, the handling of one received record with "Write data to file after any Rx " on
// (cut, append to the window, write the file), the deferred fdatasync, one whole rewrite,
// and the peak resident memory. Usage: journal_bench [records] [blocks]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tessel_form.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

#include "bench/bench_util.h"

namespace {

using bench::Clock;
using bench::MsSince;
using bench::Percentile;
using bench::Record;

void Generate(const std::string& path, long records) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror("journal");
    std::exit(1);
  }
  std::string chunk;
  for (long i = 0; i < records; ++i) {
    chunk += Record(i) + "\r\n";
    if (chunk.size() > (1 << 20) || i + 1 == records) {
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        std::perror("journal");
        std::exit(1);
      }
      chunk.clear();
    }
  }
  fsync(fd);  // so the first sync measured below is not the generator's
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 1000;

  const std::string dir = bench::MakeTempDir("journal-bench");
  if (dir.empty()) return 1;
  const std::string path = dir + "/PBXSMDR.TXT";
  auto t0 = Clock::now();
  Generate(path, records);
  const auto size = std::filesystem::file_size(path);
  std::printf("journal: %ld records, %.1f MB, generated in %.0f ms\n", records, size / 1e6,
              MsSince(t0));

  {
    ui::PollLoop loop;
    ui::RecordingDialogs dialogs;
    ui::HeadlessPlatform platform;
    ui::Application application(loop, dialogs, platform);
    app::Environment env;
    env.program_dir = dir;
    env.work_dir = dir;
    app::TesselForm form(application, env);

    t0 = Clock::now();
    form.FormCreate();
    std::printf("start-up load into the RX window: %.0f ms (%zu lines; target < 2000 ms)\n",
                MsSince(t0), form.Memo1.LineCount());

    form.WriteRecordCheckBox.SetChecked(true);
    std::vector<double> per_block, syncs;
    for (int i = 0; i < blocks; ++i) {
      std::string block = Record(records + i) + "\r\n";
      t0 = Clock::now();
      form.AppendReceived(block);
      per_block.push_back(MsSince(t0));
      if (form.GetRecordFile().SyncPending() && i % 100 == 0) {
        t0 = Clock::now();
        form.GetRecordFile().Flush();
        syncs.push_back(MsSince(t0));
      }
    }
    const auto& st = form.GetRecordFile().GetStats();
    std::printf(
        "one received record + file write: median %.3f ms, p99 %.3f ms, max %.3f ms over %d "
        "blocks (target < 5 ms; %llu appends, %llu rewrites, %llu failures)\n",
        Percentile(per_block, 0.5), Percentile(per_block, 0.99), Percentile(per_block, 1.0), blocks,
        static_cast<unsigned long long>(st.appends), static_cast<unsigned long long>(st.rewrites),
        static_cast<unsigned long long>(st.failures));
    if (!syncs.empty()) {
      std::printf("deferred fdatasync (at most once a second, outside the block): median %.3f ms\n",
                  Percentile(syncs, 0.5));
    }

    // An edit of the window in place forces the whole rewrite the old design did per block.
    form.Memo1.UserSetLine(0, std::string(form.Memo1.Line(0)));
    form.Memo1.UserSetLine(0, "edited");
    t0 = Clock::now();
    form.WriteButtonClick();
    std::printf("whole rewrite (temporary file, fsync, rename): %.0f ms\n", MsSince(t0));
    if (std::filesystem::file_size(path) != size + blocks * 122ull - 120 + 6) {
      std::printf("ERROR: journal size %ju is not what the window holds\n",
                  static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
    }
  }

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %.0f MB (%.2f x the journal)\n", ru.ru_maxrss / 1024.0,
              ru.ru_maxrss * 1024.0 / static_cast<double>(size));
  std::filesystem::remove_all(dir);
  return 0;
}
