// The time a received block costs the collector's thread, for the benchmarks that link the
// collector: a collector of its own in a directory, fed one record per block.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/tessel_form.h"
#include "bench/bench_util.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace bench {

// The median time of one received record (cut, RX window, journal append, and what the
// call database's settings `calls_settings` hand off), over `blocks` records into a
// collector in `dir` that writes after every block. `after` runs once the database has
// stored them, before the journal's last sync.
inline double BlockLatency(const std::string& dir, const std::string& calls_settings, int blocks,
                           const std::function<void(app::TesselForm&, ui::PollLoop&)>& after = {}) {
  std::filesystem::create_directories(dir);
  std::FILE* ini = std::fopen((dir + "/Config.ini").c_str(), "w");
  std::fprintf(ini, "[Configuration]\r\nWriteRecord=1\r\n[Calls]\r\n%s", calls_settings.c_str());
  std::fclose(ini);
  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application application(loop, dialogs, platform);
  app::Environment env;
  env.program_dir = dir;
  env.work_dir = dir;
  app::TesselForm form(application, env);
  form.FormCreate();
  const std::vector<std::string> records = CallRecords(blocks);
  std::vector<double> per_block;
  for (int i = 0; i < blocks; ++i) {
    const std::string block = records[static_cast<std::size_t>(i)] + "\r\n";
    const auto t0 = Clock::now();
    form.AppendReceived(block);
    per_block.push_back(MsSince(t0));
    if (i % 50 == 0) loop.ProcessMessages();  // the journal's syncs, the database's checks
  }
  if (auto* w = form.GetCallFeed().GetWriter()) w->Drain();
  if (after) after(form, loop);
  form.GetRecordFile().Flush();
  return Percentile(per_block, 0.5);
}

}  // namespace bench
