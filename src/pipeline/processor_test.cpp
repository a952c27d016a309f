#include "pipeline/processor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>

#include "common/utf8.h"
#include "discovery/scan.h"
#include "filters/file_identity.h"
#include "integration/unified_server.h"
#include "pipeline/embedding_cleanup.h"
#include "pipeline/gate.h"
#include "pipeline/service_call.h"
#include "tests/support/fat_drive.h"
#include "tests/support/in_child.h"
#include "tests/support/index_check.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/raw_db.h"
#include "tests/support/result_assert.h"
#include "tests/support/small_fs.h"
#include "tests/support/threads.h"

namespace mf {
namespace {

using test::FakeEmbedService;
using test::PipelineRig;

std::int64_t mtime_of(const std::filesystem::path& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return info.st_mtim.tv_sec;
}

void set_mtime(const std::filesystem::path& file, std::int64_t seconds) {
  struct utimbuf times {};
  times.actime = times.modtime = static_cast<time_t>(seconds);
  ::utime(file.c_str(), &times);
}

class ProcessorTest : public ::testing::Test {
 public:  // the cases of the tables reach it
  PipelineRig rig;
  std::string folder;
  std::int64_t dir = 0;

  void SetUp() override { std::tie(folder, dir) = rig.add_folder("docs"); }

  Job job_for(const std::string& name, std::string content = "some text that is long enough") {
    const auto path = std::filesystem::path(folder) / name;
    test::write_text_file(path, content);
    Job job;
    job.directory_id = dir;
    job.path = path.string();
    job.category = "document";
    job.mtime = mtime_of(path);
    job.size = content.size();
    job.kind = ChangeKind::Created;
    return job;
  }

  ProcessResult run(const Job& job) { return rig.processor->process_file(job); }

  // Makes Embeddings/<store>/embeddings.db with an items table holding `paths` in folder `dir`.
  void make_store(const std::string& store, const std::vector<std::string>& paths,
                  std::int64_t directory_id) {
    const auto dir_path = rig.data_dir / "Embeddings" / store;
    std::filesystem::create_directories(dir_path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_path / "embeddings.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db,
                 "CREATE TABLE items (id INTEGER PRIMARY KEY, fullPath TEXT UNIQUE, directory_id INTEGER)",
                 nullptr, nullptr, nullptr);
    for (const auto& p : paths) {
      const std::string sql = "INSERT INTO items (fullPath, directory_id) VALUES ('" + p + "', " +
                              std::to_string(directory_id) + ")";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }

  std::vector<std::string> store_paths(const std::string& store) {
    return mf::test::stored_paths(rig.data_dir / "Embeddings" / store / "embeddings.db");
  }
};

TEST_F(ProcessorTest, IndexesANewFileAndSendsItsMetadata) {
  const Job job = job_for("notes.txt");
  EXPECT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Processed);
  auto record = rig.record(job.path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, FileStatus::Processed);
  EXPECT_EQ(record->file_name, "notes.txt");
  EXPECT_EQ(record->file_category, "document");
  EXPECT_EQ(record->modified_time, job.mtime);
  EXPECT_EQ(record->fingerprint, *compute_fingerprint(job.path));
  EXPECT_EQ(record->content_hash, *compute_content_hash(job.path));
  EXPECT_EQ(record->directory_id, dir);
  const auto calls = rig.service->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, job.path);
  EXPECT_EQ(calls[0].category, "document");
  EXPECT_EQ(calls[0].metadata, (nlohmann::json{{"extension", ".txt"},
                                               {"mime_type", "text/plain"},
                                               {"directory_id", dir},
                                               {"content_hash", *record->content_hash}}));
}

TEST_F(ProcessorTest, SkipsWhatNeedsNoWork) {
  Job no_folder = job_for("a.txt");
  no_folder.directory_id.reset();
  EXPECT_EQ(std::get<ProcessOutcome>(run(no_folder)), ProcessOutcome::Skipped);
  Job gone_folder = job_for("b.txt");
  gone_folder.directory_id = dir + 100;
  EXPECT_EQ(std::get<ProcessOutcome>(run(gone_folder)), ProcessOutcome::Skipped);
  Job vanished = job_for("c.txt");
  std::filesystem::remove(vanished.path);
  EXPECT_EQ(std::get<ProcessOutcome>(run(vanished)), ProcessOutcome::Skipped);
  EXPECT_TRUE(rig.service->calls().empty());
  EXPECT_FALSE(rig.record(no_folder.path));
  EXPECT_FALSE(rig.record(gone_folder.path));

  // Processed and unchanged: skipped by time, and with an unknown time by fingerprint.
  Job done = job_for("d.txt");
  ASSERT_EQ(std::get<ProcessOutcome>(run(done)), ProcessOutcome::Processed);
  EXPECT_EQ(std::get<ProcessOutcome>(run(done)), ProcessOutcome::Skipped);
  Job unknown_time = done;
  unknown_time.mtime = 0;
  EXPECT_EQ(std::get<ProcessOutcome>(run(unknown_time)), ProcessOutcome::Skipped);
  EXPECT_EQ(rig.service->calls().size(), 1u);

  // A change at the end of the file is seen by the fingerprint.
  const std::int64_t kept_time = mtime_of(done.path);
  test::write_text_file(done.path, "some text that is long enough!");
  set_mtime(done.path, kept_time);
  EXPECT_EQ(std::get<ProcessOutcome>(run(unknown_time)), ProcessOutcome::Processed);
}

// How each ending of the service call leaves the file.
TEST_F(ProcessorTest, RecordsEachServiceEnding) {
  struct Case {
    std::string name;
    test::FakeEmbedService::Script script;
    FileStatus status;
    std::optional<std::string> error;  // the record's error and the PipelineError's text
  };
  const std::vector<Case> cases = {
      {"ok.txt",
       [](auto&&...) {
         return FakeEmbedService::replied({{"success", true}});
       },
       FileStatus::Processed, std::nullopt},
      {"refused.txt",
       [](auto&&...) {
         return FakeEmbedService::replied({{"success", false}, {"error", "Unsupported file"}});
       },
       FileStatus::Failed, "Unsupported file"},
      {"no_error.txt",
       [](auto&&...) {
         return FakeEmbedService::replied({{"success", false}});
       },
       FileStatus::Failed, "unknown error"},
      {"text_true.txt",
       [](auto&&...) {
         return FakeEmbedService::replied({{"success", "true"}});
       },
       FileStatus::Failed, "unknown error"},
      {"not_started.txt", [](auto&&...) { return FakeEmbedService::not_delivered("Server not started"); },
       FileStatus::Pending, "Server not started"},
      {"timeout.txt", [](auto&&...) { return FakeEmbedService::not_delivered("server timeout"); },
       FileStatus::Pending, "server timeout"},
      {"died_once.txt", [](auto&&...) { return FakeEmbedService::died(); }, FileStatus::Pending,
       "server output ended before the reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.service->set_script(c.script);
    const Job job = job_for(c.name);
    const ProcessResult result = run(job);
    if (c.status == FileStatus::Processed) {
      EXPECT_EQ(std::get<ProcessOutcome>(result), ProcessOutcome::Processed);
    } else {
      ASSERT_TRUE(std::holds_alternative<PipelineError>(result));
      EXPECT_EQ(std::get<PipelineError>(result).display(), "server error: " + *c.error);
    }
    auto record = rig.record(job.path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, c.status);
    EXPECT_TRUE(record->content_hash);
    if (c.status == FileStatus::Failed) {
      EXPECT_EQ(record->error, c.error);
    }
  }
}

// The service could not read a file that is not there when its reply comes (its drive pulled, its
// folder moved away or deleted while it was read): that is no fault of the file, so it stays pending.
// Back as it was, its next offer goes through; deleted for good, its removal takes it. A file that
// is there, unchanged, and that the service could not read is failed, and its next offer skipped.
TEST_F(ProcessorTest, AFileNotThereWhenItsReplyCameStaysPendingUntilItIsBack) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> while_read;  // what happens while the service reads
    std::function<void(const std::string& path)> after;       // then, before the next offer
    FileStatus status;                                        // after the reply
    std::optional<GateDecision> offered_again;                // none: the file is gone, and a removal follows
  };
  const std::string away = (rig.tmp / "away").string();
  const std::vector<Case> cases = {
      {"folder moved away and back", [&](const std::string&) { std::filesystem::rename(folder, away); },
       [&](const std::string&) { std::filesystem::rename(away, folder); }, FileStatus::Pending,
       GateDecision::Enqueued},
      {"deleted", [](const std::string& path) { std::filesystem::remove(path); }, [](const std::string&) {},
       FileStatus::Pending, std::nullopt},
      {"there all along", [](const std::string&) {}, [](const std::string&) {}, FileStatus::Failed,
       GateDecision::Skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Job job = job_for(c.name + ".txt");
    rig.service->set_script([&](const std::string& path, auto&&...) {
      c.while_read(path);
      return FakeEmbedService::replied({{"success", false}, {"error", "File not found: " + path}});
    });
    const ProcessResult result = run(job);
    ASSERT_TRUE(std::holds_alternative<PipelineError>(result));
    EXPECT_EQ(std::get<PipelineError>(result).display(), "server error: File not found: " + job.path);
    ASSERT_TRUE(rig.record(job.path));
    EXPECT_EQ(rig.record(job.path)->status, c.status);

    c.after(job.path);
    rig.service->set_script({});
    if (c.offered_again) {
      EXPECT_EQ(rig.gate->admit_file(job.path, ChangeKind::Created, *read_file_stamp(job.path), dir),
                *c.offered_again);
      auto again = rig.queue->try_pop();
      EXPECT_EQ(again.has_value(), *c.offered_again == GateDecision::Enqueued);
      if (again) {
        EXPECT_EQ(std::get<ProcessOutcome>(run(*again)), ProcessOutcome::Processed);
        EXPECT_EQ(rig.record(job.path)->status, FileStatus::Processed);
      }
    } else {
      Job removal = job;
      removal.kind = ChangeKind::Removed;
      removal.category.reset();
      EXPECT_EQ(std::get<ProcessOutcome>(run(removal)), ProcessOutcome::Processed);
      EXPECT_FALSE(rig.record(job.path));
    }
  }
}

// A request that timed out keeps its file waiting, unsent, while its reply may still come (a later
// job for the file is held, not sent); once the reply came, the job given for it records what the
// reply says for the version that was sent, and only a file the reply does not settle, or one that
// changed since, is sent again.
TEST_F(ProcessorTest, ALateReplyIsRecordedAndTheFileIsNotSentTwice) {
  struct Case {
    std::string name;
    std::function<void(ReplyChannel&)> answer;  // what becomes of the request after its time-out
    bool change_file;                           // a new version is written before the reply comes
    FileStatus status;                          // the record afterwards
    bool sent_again;                            // the file is sent once more
    bool disk_full;                             // indexing waits for a full disk
  };
  const std::vector<Case> cases = {
      {"late_ok.txt",
       [](ReplyChannel& c) {
         c.deliver({{"success", true}});
       },
       false, FileStatus::Processed, false, false},
      {"late_refused.txt",
       [](ReplyChannel& c) {
         c.deliver({{"success", false}, {"error", "Unsupported file"}});
       },
       false, FileStatus::Failed, false, false},
      {"late_cancelled.txt",
       [](ReplyChannel& c) {
         c.deliver({{"success", true}, {"skipped", true}});
       },
       false, FileStatus::Processed, true, false},
      {"late_full.txt",
       [](ReplyChannel& c) {
         c.deliver({{"success", false}, {"error", "database or disk is full"}, {"error_kind", "disk_full"}});
       },
       false, FileStatus::Pending, false, true},
      {"service_ended.txt", [](ReplyChannel& c) { c.close(); }, false, FileStatus::Processed, true, false},
      {"still_out.txt", [](ReplyChannel&) {}, false, FileStatus::Pending, false, false},
      {"changed.txt",
       [](ReplyChannel& c) {
         c.deliver({{"success", true}});
       },
       true, FileStatus::Processed, true, false},
      {"changed_refused.txt",
       [](ReplyChannel& c) {
         c.deliver({{"success", false}, {"error", "Unsupported file"}});
       },
       true, FileStatus::Processed, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<ReplyChannel>();
    rig.service->set_script([channel](auto&&...) {
      EmbedCall call(EmbedCall::Ending::TimedOut, nullptr, "server timeout");
      call.late_reply = channel;
      return call;
    });
    const Job job = job_for(c.name);
    const std::size_t calls_before = rig.service->calls().size();
    const ProcessResult result = run(job);
    EXPECT_EQ(std::get<PipelineError>(result).display(), "server error: server timeout");
    EXPECT_EQ(rig.processor->waiting().files, 1u);
    // Not sent again while its reply may come, neither as waiting nor by a new job for the file.
    EXPECT_TRUE(rig.processor->take_waiting(SIZE_MAX).empty());
    if (c.change_file) test::write_text_file(job.path, "the text of another version of this file");
    EXPECT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Skipped);
    EXPECT_EQ(rig.service->calls().size(), calls_before + 1);

    rig.service->set_script(nullptr);  // from now on the service answers in time
    c.answer(*channel);
    for (const Job& again : rig.processor->take_waiting(SIZE_MAX)) run(again);
    EXPECT_EQ(rig.record(job.path)->status, c.status);
    EXPECT_EQ(rig.processor->waiting().disk_full, c.disk_full);
    EXPECT_EQ(rig.service->calls().size(), calls_before + (c.sent_again ? 2 : 1));
    if (c.status == FileStatus::Processed) {
      EXPECT_EQ(rig.record(job.path)->content_hash, *compute_content_hash(job.path));
    }
    // A reply is settled once: nothing of this case is left for the next.
    if (c.name == "still_out.txt") channel->close();
    for (const Job& again : rig.processor->take_waiting(SIZE_MAX)) run(again);
    EXPECT_EQ(rig.service->calls().size(), calls_before + (c.sent_again ? 2 : 1) + (c.disk_full ? 1 : 0) +
                                               (c.name == "still_out.txt" ? 1 : 0));
    EXPECT_EQ(rig.processor->waiting().files, 0u);
  }
}

// A request that timed out goes on in the service, which writes the file's vector only after the
// file left the index: once the late reply is settled, that vector is gone too, however the file left.
TEST_F(ProcessorTest, ALateReplyForAFileThatLeftTheIndexLeavesNoVector) {
  struct Case {
    std::string name;
    std::function<void(ProcessorTest&, const Job&)> leave;
  };
  const std::vector<Case> cases = {
      {"deleted",
       [](ProcessorTest& t, const Job& job) {
         std::filesystem::remove(job.path);
         Job removal = job;
         removal.kind = ChangeKind::Removed;
         removal.category.reset();
         EXPECT_EQ(std::get<ProcessOutcome>(t.run(removal)), ProcessOutcome::Processed);
       }},
      {"emptied below the indexed size",
       [](ProcessorTest& t, const Job& job) {
         test::write_text_file(job.path, "tiny");
         EXPECT_EQ(std::get<ProcessOutcome>(t.run(job)), ProcessOutcome::Processed);
       }},
      {"its folder dropped",
       [](ProcessorTest& t, const Job& job) {
         EXPECT_OK(t.rig.file_db->lock()->remove_directory(t.folder));
         EXPECT_TRUE(remove_directory_embeddings(t.rig.data_dir, *job.directory_id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::tie(folder, dir) = rig.add_folder("folder " + c.name);
    auto channel = std::make_shared<ReplyChannel>();
    rig.service->set_script([channel](auto&&...) {
      EmbedCall call(EmbedCall::Ending::TimedOut, nullptr, "server timeout");
      call.late_reply = channel;
      return call;
    });
    const Job job = job_for("slow.txt", "a file the service reads slower than its time limit");
    ASSERT_EQ(std::get<PipelineError>(run(job)).display(), "server error: server timeout");
    c.leave(*this, job);
    ASSERT_FALSE(rig.record(job.path));
    // The service writes the vector after all, and answers.
    test::write_document_row(rig.data_dir, job.path, dir,
                             "a file the service reads slower than its time limit");
    channel->deliver({{"success", true}});

    const std::vector<Job> again = rig.processor->take_waiting(0);
    EXPECT_EQ(again.size(), 1u);
    for (const Job& settle : again) run(settle);
    EXPECT_EQ(store_paths("doc_embedding"), std::vector<std::string>{});
    EXPECT_FALSE(rig.record(job.path));
    EXPECT_EQ(rig.processor->waiting().files, 0u);
  }
  EXPECT_EQ(rig.service->calls().size(), 3u);
}

// A new version of a file whose request timed out waits for the old request: the old version,
// written last by the service, is followed by the new one, so the store ends with the new content.
TEST_F(ProcessorTest, ANewVersionWaitsForTheOldRequestAndIsWrittenLast) {
  auto channel = std::make_shared<ReplyChannel>();
  std::string first_content;
  rig.service->set_script([&](const std::string& path, auto&&...) {
    if (first_content.empty()) {
      first_content = test::read_bytes(path);  // read now, written late
      EmbedCall call(EmbedCall::Ending::TimedOut, nullptr, "server timeout");
      call.late_reply = channel;
      return call;
    }
    test::write_document_row(rig.data_dir, path, dir, test::read_bytes(path));
    return FakeEmbedService::replied({{"success", true}});
  });
  const Job job = job_for("draft.txt", "the first version of the draft");
  ASSERT_EQ(std::get<PipelineError>(run(job)).display(), "server error: server timeout");
  test::write_text_file(job.path, "the second version of the draft, longer");
  run(job);
  // The old request ends: its version is written last, then it answers.
  test::write_document_row(rig.data_dir, job.path, dir, first_content);
  channel->deliver({{"success", true}});
  for (const Job& again : rig.processor->take_waiting(0)) run(again);

  test::RawDb store(rig.data_dir / "Embeddings/doc_embedding/embeddings.db");
  EXPECT_EQ(store.value("SELECT summary FROM items"), "the second version of the draft, longer");
  EXPECT_EQ(rig.record(job.path)->status, FileStatus::Processed);
  EXPECT_EQ(rig.record(job.path)->content_hash, *compute_content_hash(job.path));
  EXPECT_EQ(rig.service->calls().size(), 2u);
}

TEST_F(ProcessorTest, AFileThatKillsTheServiceTwiceFails) {
  rig.service->set_script([](auto&&...) { return FakeEmbedService::died(); });
  const Job job = job_for("poison.txt");
  run(job);
  EXPECT_EQ(rig.record(job.path)->status, FileStatus::Pending);
  EXPECT_EQ(*rig.file_db->lock()->service_deaths(job.path), 1);
  const ProcessResult second = run(job);
  EXPECT_EQ(std::get<PipelineError>(second).text, kServiceDiedError);
  auto record = rig.record(job.path);
  EXPECT_EQ(record->status, FileStatus::Failed);
  EXPECT_EQ(record->error, std::string(kServiceDiedError));
}

TEST_F(ProcessorTest, SuccessOrAChangeOnDiskStartsTheDeathCountAgain) {
  rig.service->set_script([](auto&&...) { return FakeEmbedService::died(); });
  const Job first = job_for("a.txt");
  run(first);
  rig.service->set_script({});
  run(first);
  EXPECT_EQ(rig.record(first.path)->status, FileStatus::Processed);
  EXPECT_EQ(*rig.file_db->lock()->service_deaths(first.path), 0);

  rig.service->set_script([](auto&&...) { return FakeEmbedService::died(); });
  const Job second = job_for("b.txt");
  run(second);
  EXPECT_EQ(*rig.file_db->lock()->service_deaths(second.path), 1);
  Job changed = job_for("b.txt", "different content, also long enough");
  changed.mtime += 5;
  set_mtime(changed.path, changed.mtime);
  run(changed);  // dies again, but the file changed: this is its first death
  EXPECT_EQ(*rig.file_db->lock()->service_deaths(second.path), 1);
  EXPECT_EQ(rig.record(second.path)->status, FileStatus::Pending);
}

// A file that was in flight when the service died is sent only while nothing else is.
TEST_F(ProcessorTest, ASuspectFileIsSentAlone) {
  rig.service->set_script([](auto&&...) { return FakeEmbedService::died(); });
  const Job suspect = job_for("suspect.txt");
  run(suspect);
  rig.service->set_script({});
  const Job other = job_for("other.txt");
  rig.service->hold();
  auto other_done = std::async(std::launch::async, [&] { return run(other); });
  ASSERT_TRUE(test::wait_until_true([&] { return rig.service->calls().size() == 2; }));
  std::atomic<pid_t> suspect_thread{0};
  auto suspect_done = std::async(std::launch::async, [&] {
    suspect_thread = ::gettid();
    return run(suspect);
  });
  // The suspect waits for the other file: its thread goes to sleep on a lock, not in the service.
  EXPECT_TRUE(test::wait_until_blocked(suspect_thread));
  EXPECT_EQ(rig.service->calls().size(), 2u);
  rig.service->release();
  other_done.get();
  suspect_done.get();
  EXPECT_EQ(rig.service->calls().size(), 3u);
  EXPECT_EQ(rig.record(suspect.path)->status, FileStatus::Processed);
}

TEST_F(ProcessorTest, CategoryComesFromTheJobThenDetection) {
  Job from_job = job_for("table.txt");
  from_job.category = "spreadsheet";
  run(from_job);
  Job detected = job_for("deck.pptx");
  detected.category.reset();
  run(detected);
  Job unknown = job_for("blob.zzz");
  unknown.category.reset();
  run(unknown);
  const auto calls = rig.service->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].category, "spreadsheet");
  EXPECT_EQ(calls[1].category, "presentation");
  EXPECT_EQ(calls[2].category, "unknown");
  EXPECT_EQ(rig.record(unknown.path)->file_type, ".zzz");
}

TEST_F(ProcessorTest, ARemovalDeletesTheRecordAndTheVector) {
  const Job job = job_for("gone.txt");
  run(job);
  make_store("doc_embedding", {job.path, folder + "/kept.txt"}, dir);
  std::filesystem::remove(job.path);
  Job removal;
  removal.path = job.path;
  removal.kind = ChangeKind::Removed;
  EXPECT_EQ(std::get<ProcessOutcome>(run(removal)), ProcessOutcome::Processed);
  EXPECT_FALSE(rig.record(job.path));
  EXPECT_EQ(store_paths("doc_embedding"), std::vector<std::string>{folder + "/kept.txt"});
  // No row, no store: still processed, and no store is created.
  removal.path = folder + "/never.txt";
  EXPECT_EQ(std::get<ProcessOutcome>(run(removal)), ProcessOutcome::Processed);
  EXPECT_FALSE(std::filesystem::exists(rig.data_dir / "Embeddings" / "image_embedding"));
}

// A folder inside the monitored folder that became a link to a folder elsewhere holding the same
// names: its files are not back (no walk goes through a link), so a removal takes their record and
// vector, and a change offered for such a path indexes nothing.
TEST_F(ProcessorTest, AFileReachedThroughALinkWhereItsFolderStoodIsGone) {
  const Job job = job_for("r7/a.txt");
  ASSERT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Processed);
  make_store("doc_embedding", {job.path}, dir);
  const std::filesystem::path elsewhere = rig.tmp / "elsewhere";
  test::write_text_file(elsewhere / "a.txt", "a file elsewhere that has the same name");
  test::write_text_file(elsewhere / "b.txt", "another file elsewhere that is long enough");
  std::filesystem::remove_all(folder + "/r7");
  std::filesystem::create_directory_symlink(elsewhere, folder + "/r7");
  ASSERT_TRUE(read_file_stamp(job.path)) << "the link leads to a file of that name";

  Job removal = job;
  removal.kind = ChangeKind::Removed;
  EXPECT_EQ(std::get<ProcessOutcome>(run(removal)), ProcessOutcome::Processed);
  EXPECT_FALSE(rig.record(job.path));
  EXPECT_TRUE(store_paths("doc_embedding").empty());
  Job through = job;
  through.path = folder + "/r7/b.txt";
  EXPECT_EQ(std::get<ProcessOutcome>(run(through)), ProcessOutcome::Skipped);
  EXPECT_FALSE(rig.record(through.path));
  EXPECT_EQ(rig.service->calls().size(), 1u);
}

// A removal queued before the file came back is handled like a change: what is on disk when the
// job runs wins.
TEST_F(ProcessorTest, ARemovalOfAFileThatIsBackIsHandledAsAChange) {
  const Job job = job_for("back.txt");
  ASSERT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Processed);
  Job removal = job;
  removal.category.reset();
  removal.kind = ChangeKind::Removed;
  EXPECT_EQ(std::get<ProcessOutcome>(run(removal)), ProcessOutcome::Skipped);  // unchanged
  EXPECT_EQ(rig.record(job.path)->status, FileStatus::Processed);
  test::write_text_file(job.path, "other text, written after the removal was queued");
  EXPECT_EQ(std::get<ProcessOutcome>(run(removal)), ProcessOutcome::Processed);
  EXPECT_EQ(rig.record(job.path)->content_hash, *compute_content_hash(job.path));
  EXPECT_EQ(rig.service->calls().size(), 2u);
  // Back on disk but no longer in a monitored folder: removed.
  removal.directory_id.reset();
  EXPECT_EQ(std::get<ProcessOutcome>(run(removal)), ProcessOutcome::Processed);
  EXPECT_FALSE(rig.record(job.path));
}

// A file that became too small after it was queued leaves the index, record and vector.
TEST_F(ProcessorTest, AFileThatBecameTooSmallIsRemoved) {
  const Job job = job_for("shrinks.txt");
  ASSERT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Processed);
  make_store("doc_embedding", {job.path}, dir);
  test::write_text_file(job.path, "tiny");
  EXPECT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Processed);
  EXPECT_FALSE(rig.record(job.path));
  EXPECT_TRUE(store_paths("doc_embedding").empty());
  EXPECT_EQ(rig.service->calls().size(), 1u);
}

// The stamp at full precision says whether a processed file changed; when it did, the content hash
// decides whether the service reads it again.
TEST_F(ProcessorTest, AChangedStampSendsTheFileOnlyWhenItsContentChanged) {
  const Job job = job_for("note.txt", "version one of the note, 32 byte");
  set_mtime(job.path, 1'700'000'000);
  ASSERT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Processed);
  const auto first = *rig.record(job.path);
  EXPECT_EQ(first.modified_time, 1'700'000'000);
  EXPECT_EQ(first.modified_time_ns, 1'700'000'000'000'000'000);
  EXPECT_EQ(first.inode, static_cast<std::int64_t>(read_file_stamp(job.path)->inode));
  EXPECT_EQ(first.change_time_ns, read_file_stamp(job.path)->ctime_ns);

  // Touched: same content, new stamp, which is recorded.
  const timespec touched[2] = {{1'700'000'000, 400'000'000}, {1'700'000'000, 400'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, job.path.c_str(), touched, 0), 0);
  EXPECT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Skipped);
  EXPECT_EQ(rig.record(job.path)->modified_time_ns, 1'700'000'000'400'000'000);
  EXPECT_EQ(rig.record(job.path)->fingerprint, *compute_fingerprint(job.path));
  EXPECT_EQ(rig.service->calls().size(), 1u);

  // Edited within the same second, same size: read again.
  test::write_text_file(job.path, "version two of the note, 32 byte");
  const timespec edited[2] = {{1'700'000'000, 800'000'000}, {1'700'000'000, 800'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, job.path.c_str(), edited, 0), 0);
  EXPECT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Processed);
  EXPECT_EQ(rig.record(job.path)->content_hash, *compute_content_hash(job.path));
  EXPECT_EQ(rig.service->calls().size(), 2u);
}

// When the file's folder leaves the monitored list while the service reads the file, the vector the
// service wrote after the folder's vectors were pruned goes too.
TEST_F(ProcessorTest, AFileWhoseFolderLeftDuringTheCallLeavesNoVector) {
  const Job job = job_for("late.txt");
  make_store("doc_embedding", {folder + "/kept-elsewhere.txt"}, dir + 1);
  rig.service->set_script([&](const std::string& path, auto&&...) {
    EXPECT_TRUE(rig.file_db->lock()->sync_directories({}));  // the folder is removed
    test::RawDb store(rig.data_dir / "Embeddings/doc_embedding/embeddings.db");
    store.exec("INSERT INTO items (fullPath, directory_id) VALUES ('" + path + "', " + std::to_string(dir) +
               ")");
    return FakeEmbedService::replied({{"success", true}});
  });
  EXPECT_EQ(std::get<ProcessOutcome>(run(job)), ProcessOutcome::Skipped);
  EXPECT_EQ(store_paths("doc_embedding"), std::vector<std::string>{folder + "/kept-elsewhere.txt"});
  EXPECT_FALSE(rig.record(job.path));
}

// What a removal does by why the file cannot be read when the job runs: a file that is gone (nothing
// there, or a file where a folder should be) leaves the index, record and vector; one that cannot
// be looked up for lack of permission (its folder has mode 000) may well be there: its record and
// vector stay. Root reads every file, so the check runs as an ordinary user.
TEST(ProcessorOnAnUnreadableFile, ARemovalTakesOutOnlyAFileThatIsGone) {
  if (const std::string why = test::cannot_run_as_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  MF_EXPECT_AS_ORDINARY_USER({
    PipelineRig rig;
    struct Case {
      std::string name;
      std::string file;  // below the case's folder
      std::function<void(const std::string& folder, const std::string& path)> make_unreadable;
      bool kept;
    };
    const std::vector<Case> cases = {
        {"folder without permissions", "notes.txt",
         [](const std::string& folder, const std::string&) { ASSERT_EQ(::chmod(folder.c_str(), 0), 0); },
         true},
        {"folder without search permission", "notes.txt",
         [](const std::string& folder, const std::string&) { ASSERT_EQ(::chmod(folder.c_str(), 0600), 0); },
         true},
        {"deleted", "notes.txt",
         [](const std::string&, const std::string& path) { ASSERT_TRUE(std::filesystem::remove(path)); },
         false},
        {"a file where its folder was", "sub/notes.txt",
         [](const std::string& folder, const std::string&) {
           std::filesystem::remove_all(folder + "/sub");
           test::write_text_file(folder + "/sub", "a file that stands where the folder was");
         },
         false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [folder, dir] = rig.add_folder(c.name);
      const test::ModeRestored restored(folder);
      const std::string path = folder + "/" + c.file;
      const std::string content = "the text of " + path;
      test::write_text_file(path, content);
      Job job;
      job.directory_id = dir;
      job.path = path;
      job.category = "document";
      job.kind = ChangeKind::Created;
      ASSERT_EQ(std::get<ProcessOutcome>(rig.processor->process_file(job)), ProcessOutcome::Processed);
      test::write_document_row(rig.data_dir, path, dir, content);

      c.make_unreadable(folder, path);
      ASSERT_FALSE(read_file_stamp(path));
      Job removal = job;
      removal.category.reset();
      removal.kind = ChangeKind::Removed;
      const ProcessResult result = rig.processor->process_file(removal);
      ASSERT_TRUE(std::holds_alternative<ProcessOutcome>(result));
      EXPECT_EQ(std::get<ProcessOutcome>(result),
                c.kept ? ProcessOutcome::Skipped : ProcessOutcome::Processed);
      EXPECT_EQ(rig.record(path).has_value(), c.kept);
      const auto vectors = test::stored_paths(rig.data_dir / "Embeddings/doc_embedding/embeddings.db");
      EXPECT_EQ(std::count(vectors.begin(), vectors.end(), path), c.kept ? 1 : 0);
    }
  });
}

// The service fails to read a file that was made unreadable while it was sent (its folder closed):
// that is not the file's fault, so it is not marked failed for this version, which a folder's
// permissions never change and which the gate would then skip for good. It stays pending, and the
// first offer once it can be read goes through. Runs as an ordinary user (root reads every file).
TEST(ProcessorOnAnUnreadableFile, AFileTheServiceCouldNotReadIsSentAgainOnceItCanBeRead) {
  if (const std::string why = test::cannot_run_as_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  MF_EXPECT_AS_ORDINARY_USER({
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    const test::ModeRestored restored(folder);
    const std::string path = folder + "/notes.txt";
    test::write_text_file(path, "notes the service reads after their folder was closed");
    rig.service->set_script([folder = folder](auto&&...) {
      EXPECT_EQ(::chmod(folder.c_str(), 0), 0);
      return FakeEmbedService::replied({{"success", false}, {"error", "Permission denied (os error 13)"}});
    });
    Job job;
    job.directory_id = dir;
    job.path = path;
    job.category = "document";
    job.kind = ChangeKind::Created;
    const ProcessResult result = rig.processor->process_file(job);
    ASSERT_TRUE(std::holds_alternative<PipelineError>(result));
    EXPECT_EQ(std::get<PipelineError>(result).display(), "server error: Permission denied (os error 13)");
    ASSERT_TRUE(rig.record(path));
    EXPECT_EQ(rig.record(path)->status, FileStatus::Pending);

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    rig.service->set_script({});
    ASSERT_EQ(rig.gate->admit_file(path, ChangeKind::Modified, *read_file_stamp(path), std::nullopt),
              GateDecision::Enqueued);
    auto again = rig.queue->try_pop();
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<ProcessOutcome>(rig.processor->process_file(*again)), ProcessOutcome::Processed);
    EXPECT_EQ(rig.record(path)->status, FileStatus::Processed);
    EXPECT_EQ(rig.service->calls().size(), 2u);
  });
}

// The file database on a small file system that is full when the service has stored a file, so
// that its processed mark fails. Whatever then makes the record go (the file deleted, its folder
// dropped) takes the vector with it, and the same bytes coming back are sent again and get their
// vector. A removal that the full disk stops is done once there is room.
TEST(ProcessorOnAFullDisk, AFileStoredButNotMarkedIsSentAgainOnceItsRecordWent) {
  struct Case {
    std::string name;
    // Makes the file's record go once there is room; gives the job that brings the same bytes back.
    std::function<Job(PipelineRig&, const Job&)> leave_and_return;
  };
  const std::vector<Case> cases = {
      {"deleted and restored",
       [](PipelineRig& rig, const Job& job) {
         const std::string bytes = test::read_bytes(job.path);
         std::filesystem::remove(job.path);
         Job removal = job;
         removal.kind = ChangeKind::Removed;
         removal.category.reset();
         EXPECT_EQ(std::get<ProcessOutcome>(rig.processor->process_file(removal)), ProcessOutcome::Processed);
         test::write_text_file(job.path, bytes);
         return job;
       }},
      {"folder dropped and added again",
       [](PipelineRig& rig, const Job& job) {
         const std::string folder = std::filesystem::path(job.path).parent_path().string();
         EXPECT_OK(rig.file_db->lock()->remove_directory(folder));
         EXPECT_TRUE(remove_directory_embeddings(rig.data_dir, *job.directory_id));
         Job again = job;
         again.directory_id = rig.add_folder(std::filesystem::path(folder).filename().string()).second;
         return again;
       }},
      {"deleted while the disk is full",
       [](PipelineRig& rig, const Job& job) {
         // Done once there is room, with the other waiting files.
         std::filesystem::remove(job.path);
         Job removal = job;
         removal.kind = ChangeKind::Removed;
         removal.category.reset();
         EXPECT_TRUE(std::holds_alternative<PipelineError>(rig.processor->process_file(removal)));
         return removal;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRig rig;
    const auto small_dir = rig.tmp / "small";
    std::filesystem::create_directories(small_dir);
    test::SmallFs small(small_dir, 4 * 1024 * 1024);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here: " << small.error();
    auto opened = FileDb::open(small_dir / "job_log.db");
    ASSERT_OK(opened);
    *rig.file_db->lock() = std::move(*opened);
    std::string folder;
    std::int64_t dir = 0;
    std::tie(folder, dir) = rig.add_folder("docs");
    std::filesystem::path filler;
    rig.service->set_script([&](const std::string& path, auto&&...) {
      test::write_document_row(rig.data_dir, path, dir, test::read_bytes(path));
      if (filler.empty()) filler = test::fill_up(small_dir);  // the first time only
      return FakeEmbedService::replied({{"success", true}});
    });
    const std::string path = folder + "/kept.txt";
    test::write_text_file(path, "a note the service stores while the disk fills up");
    Job job;
    job.directory_id = dir;
    job.path = path;
    job.category = "document";
    job.kind = ChangeKind::Created;
    const ProcessResult marked = rig.processor->process_file(job);
    ASSERT_TRUE(std::holds_alternative<PipelineError>(marked));
    EXPECT_EQ(std::get<PipelineError>(marked).kind, PipelineError::Kind::Db);
    ASSERT_EQ(rig.record(path)->status, FileStatus::Pending);
    ASSERT_TRUE(rig.processor->waiting().disk_full);

    const bool room_first = c.name != "deleted while the disk is full";
    if (room_first) std::filesystem::remove(filler);
    const Job back = c.leave_and_return(rig, job);
    if (!room_first) std::filesystem::remove(filler);
    for (const Job& again : rig.processor->take_waiting(SIZE_MAX)) rig.processor->process_file(again);
    if (back.kind != ChangeKind::Removed) rig.processor->process_file(back);

    const std::vector<std::string> stored =
        test::stored_paths(rig.data_dir / "Embeddings/doc_embedding/embeddings.db");
    if (back.kind == ChangeKind::Removed) {
      EXPECT_FALSE(rig.record(path));
      EXPECT_EQ(stored, std::vector<std::string>{});
      EXPECT_EQ(rig.service->calls().size(), 1u);
    } else {
      ASSERT_TRUE(rig.record(path));
      EXPECT_EQ(rig.record(path)->status, FileStatus::Processed);
      EXPECT_EQ(stored, std::vector<std::string>{path});
      EXPECT_EQ(rig.service->calls().size(), 2u);
    }
    EXPECT_EQ(rig.processor->waiting().files, 0u);
  }
}

// A drive whose file system ignores the case of names (FAT through FUSE) inside a monitored folder,
// and a document service that stores a vector of each file it reads, as the real one does. A file
// system that ignores case finds a file under every case of its name: only the name its folder
// lists is the file's.
class ProcessorOnAFatDrive : public ProcessorTest {
 public:  // the cases of the tables reach it
  std::string point;
  std::optional<test::FatDrive> fat;

  void SetUp() override {
    ProcessorTest::SetUp();
    point = folder + "/usb";
    std::filesystem::create_directories(point);
    fat.emplace(rig.tmp / "fat.img");
    if (!fat->ok()) GTEST_SKIP() << "no FAT drive here: " << fat->error();
    rig.service->set_script([this](const std::string& path, auto&&...) {
      test::write_document_row(rig.data_dir, path, dir, common::strip(test::read_bytes(path)));
      return FakeEmbedService::replied({{"success", true}});
    });
  }

  // Mounts the FAT drive on `where` for the first time; skips the test when this machine cannot.
  void mount_fat_first(const std::string& where) {
    if (!fat->mount(where)) GTEST_SKIP() << "cannot mount a FAT drive through FUSE here: " << fat->error();
  }

  // A job of `kind` for `path` in the monitored folder.
  Job job_at(const std::string& path, ChangeKind kind) const {
    Job job;
    job.directory_id = dir;
    job.path = path;
    if (kind != ChangeKind::Removed) job.category = "document";
    job.kind = kind;
    return job;
  }

  // The monitored folder scanned, and every job it queued done.
  void scan() {
    scan_folder(rig.file_db, *rig.gate, folder);
    while (auto job = rig.queue->try_pop()) run(*job);
  }
};

// A file renamed only in case while the drive is mounted, whatever the order in which the jobs of
// its old and new names come (the watcher's removal of the old name first; a scan's new name first;
// a change of the old name queued before the rename), then again while the drive is unplugged, with
// a folder renamed only in case too: one record and one vector of each file, under the name listed.
TEST_F(ProcessorOnAFatDrive, ARenameInCaseOnlyLeavesOneRecordAndOneVector) {
  mount_fat_first(point);
  if (IsSkipped()) return;
  struct Case {
    std::string old_name;
    std::string new_name;
    std::vector<std::pair<bool, ChangeKind>> jobs;  // (of the new name, kind), in the order run
  };
  const std::vector<Case> cases = {
      {"notes-today-a.txt", "Notes-Today-A.txt", {{false, ChangeKind::Removed}, {true, ChangeKind::Created}}},
      {"notes-today-b.txt", "Notes-Today-B.txt", {{true, ChangeKind::Created}, {false, ChangeKind::Removed}}},
      {"notes-today-c.txt",
       "NOTES-TODAY-C.TXT",
       {{false, ChangeKind::Modified}, {false, ChangeKind::Removed}, {true, ChangeKind::Created}}},
  };
  // Everything the drive holds is written before a rename (see FatDrive).
  for (const Case& c : cases) test::write_text_file(point + "/" + c.old_name, "a note called " + c.old_name);
  test::write_text_file(point + "/Sub/inside-the-folder.txt", "a note in a folder that is renamed in case");
  scan();
  ASSERT_TRUE(test::index_equals_disk(rig.data_dir, {folder}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_name);
    const std::string old_path = point + "/" + c.old_name;
    const std::string new_path = point + "/" + c.new_name;
    std::filesystem::rename(old_path, new_path);
    ASSERT_TRUE(read_file_stamp(old_path)) << "the drive finds a name under any case";
    for (const auto& [of_new, kind] : c.jobs) run(job_at(of_new ? new_path : old_path, kind));
    EXPECT_FALSE(rig.record(old_path));
    ASSERT_TRUE(rig.record(new_path));
    EXPECT_EQ(rig.record(new_path)->status, FileStatus::Processed);
  }
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, {folder}));

  // Unplugged, renamed in case on another machine, plugged back: the scan settles it.
  ASSERT_TRUE(fat->unmount(point)) << std::strerror(errno);
  ASSERT_TRUE(fat->rename_unmounted("/Notes-Today-A.txt", "/NOTES-TODAY-A.txt")) << fat->error();
  ASSERT_TRUE(fat->rename_unmounted("/Sub", "/SUB")) << fat->error();
  ASSERT_TRUE(fat->mount(point)) << fat->error();
  scan();
  EXPECT_FALSE(rig.record(point + "/Notes-Today-A.txt"));
  EXPECT_FALSE(rig.record(point + "/Sub/inside-the-folder.txt"));
  EXPECT_TRUE(rig.record(point + "/NOTES-TODAY-A.txt"));
  EXPECT_TRUE(rig.record(point + "/SUB/inside-the-folder.txt"));
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, {folder}));
}

// A drive of 200 files replaced at its place by one that holds 100 of their names in upper case and
// 100 other files: the index holds the new drive and nothing of the old one, whether the new drive
// ignores case or tells it apart (where A-000.TXT and a-000.txt are two files).
TEST_F(ProcessorOnAFatDrive, ADriveReplacedByOneWithTheSameNamesInAnotherCaseLeavesOnlyTheNew) {
  const auto name = [](const char* stem, int i, const char* extension) {
    return fmt::format("{}-{:03}{}", stem, i, extension);
  };
  const auto text = [](const char* what, int i) { return fmt::format("{}, number {}", what, i); };
  for (const bool new_ignores_case : {true, false}) {
    SCOPED_TRACE(new_ignores_case ? "a FAT drive" : "a drive that tells case apart");
    const test::SmallFs old_drive(point, 8 << 20);
    if (!old_drive.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (" << old_drive.error() << ")";
    for (int i = 0; i < 200; ++i)
      test::write_text_file(point + "/" + name("a", i, ".txt"), text("a note of the first drive", i));
    scan();
    ASSERT_TRUE(test::index_equals_disk(rig.data_dir, {folder}));
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);

    // The new drive, filled elsewhere.
    const std::string elsewhere = (rig.tmp / "elsewhere").string();
    std::filesystem::create_directories(elsewhere);
    std::optional<test::SmallFs> new_tmpfs;
    if (new_ignores_case) {
      mount_fat_first(elsewhere);
      if (IsSkipped()) return;
    } else {
      new_tmpfs.emplace(elsewhere, 8 << 20);
    }
    for (int i = 0; i < 100; ++i)
      test::write_text_file(elsewhere + "/" + name("A", i, ".TXT"), text("a note of the second drive", i));
    for (int i = 100; i < 200; ++i)
      test::write_text_file(elsewhere + "/" + name("b", i, ".txt"),
                            text("another note of the second drive", i));
    if (new_ignores_case) {
      ASSERT_TRUE(fat->unmount(elsewhere)) << std::strerror(errno);
      ASSERT_TRUE(fat->mount(point)) << fat->error();
    } else {
      ASSERT_EQ(::mount(elsewhere.c_str(), point.c_str(), nullptr, MS_MOVE, nullptr), 0)
          << std::strerror(errno);
    }
    scan();
    EXPECT_TRUE(test::index_equals_disk(rig.data_dir, {folder}));

    if (new_ignores_case) {
      ASSERT_TRUE(fat->unmount(point)) << std::strerror(errno);
    } else {
      ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    }
    scan();  // the place is empty again: the second drive's files go
  }
}

}  // namespace
}  // namespace mf
