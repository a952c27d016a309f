#include "pipeline/processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/io_error.h"
#include "common/utf8.h"
#include "db/file_db.h"
#include "filters/file_identity.h"
#include "filters/file_type.h"
#include "filters/ignore.h"
#include "filters/listed_name.h"
#include "integration/service_requests.h"
#include "integration/unified_server.h"
#include "pipeline/embedding_cleanup.h"
#include "pipeline/service_call.h"
#include "pipeline/store_healer.h"
#include "utils/data_dir.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {
namespace {

PipelineError db_error(std::string text) {
  return PipelineError{PipelineError::Kind::Db, std::move(text)};
}
PipelineError not_found(std::string text) {
  return PipelineError{PipelineError::Kind::FileNotFound, std::move(text)};
}
PipelineError server_error(std::string text) {
  return PipelineError{PipelineError::Kind::Server, std::move(text)};
}

FileVersion version_of(const FileStamp& stamp) {
  FileVersion version;
  version.file_size = static_cast<std::int64_t>(stamp.size);
  version.modified_time = stamp.mtime_seconds();
  version.modified_time_ns = stamp.mtime_ns;
  version.inode = static_cast<std::int64_t>(stamp.inode);
  version.change_time_ns = stamp.ctime_ns;
  return version;
}

// Whether `record` describes the file version `version`: the same stamp at full precision.
bool same_version(const FileRecord& record, const FileVersion& version) {
  return record.modified_time_ns == version.modified_time_ns && record.inode == version.inode &&
         record.change_time_ns == version.change_time_ns && record.file_size == version.file_size;
}

bool stored_by(const EmbedCall& call) {
  if (call.ending != EmbedCall::Ending::Replied || !call.reply.is_object()) return false;
  const auto success = call.reply.find("success");
  return success != call.reply.end() && success->is_boolean() && success->get<bool>();
}

}  // namespace

std::string PipelineError::display() const {
  switch (kind) {
    case Kind::FileNotFound:
      return fmt::format("file not found: {}", text);
    case Kind::Db:
      return fmt::format("db error: {}", text);
    case Kind::Server:
      break;
  }
  return fmt::format("server error: {}", text);
}

Processor::Processor(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<EmbedService> service,
                     std::filesystem::path data_dir)
    : file_db_(std::move(file_db)),
      service_(std::move(service)),
      data_dir_(std::move(data_dir)),
      store_healer_(std::make_shared<StoreHealer>(file_db_, data_dir_)) {}

Processor::Processor(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<EmbedService> service)
    : Processor(std::move(file_db), std::move(service), app_data_dir()) {}

ProcessResult Processor::remove_file(const Job& job) {
  {
    auto db = file_db_->lock();
    // A removal that a full disk stopped waits to be done again like a file left pending.
    if (auto deleted = db->delete_file(job.path); !deleted) return db_failed(*db, job, deleted.error());
  }
  // The file's vector goes too, so searches never return a file that is gone.
  remove_vector(job.path);
  return ProcessOutcome::Processed;
}

void Processor::remove_vector(const std::string& path) {
  left_pending_.lock()->stored_unmarked.erase(path);
  // The record is gone already, so the healer finds the vector that a locked store kept.
  if (!remove_file_embeddings(data_dir_, path)) store_healer_->request();
}

std::string Processor::folder_path(std::optional<std::int64_t> directory_id) {
  if (!directory_id) return {};
  auto db = file_db_->lock();
  auto folders = db->list_directories();
  if (!folders) return {};
  for (DirectoryRecord& folder : *folders) {
    if (folder.id == *directory_id) return std::move(folder.path);
  }
  return {};
}

Result<FileStamp> Processor::stamp_as_named(const Job& job, ReadFailure* failure) {
  auto stamp = read_file_stamp(job.path, failure);
  if (!stamp || listed_as_named(job.path, folder_path(job.directory_id))) return stamp;
  // Found under another case of its name, which its folder lists instead.
  if (failure != nullptr) *failure = ReadFailure::Gone;
  return fail(common::io_error_text(ENOENT));
}

ProcessResult Processor::process_file(const Job& job) {
  ReadFailure stamp_failure = ReadFailure::Other;
  const auto stamp = stamp_as_named(job, &stamp_failure);
  const bool on_disk = stamp && stamp->regular;

  // A request of this path that timed out: a reply that came meanwhile is settled first; while one
  // may still come, no new request is sent for the path (held below).
  bool late_outstanding = false;
  bool send_again = false;
  std::optional<Left> answered;
  {
    auto left = left_pending_.lock();
    const auto entry = left->jobs.find(job.path);
    if (entry != left->jobs.end()) {
      const Late late = poll_late(entry->second);
      if (late == Late::Answered) {
        answered = std::move(entry->second);
        left->jobs.erase(entry);
      }
      late_outstanding = late == Late::Outstanding;
    }
  }
  if (answered) {
    Settled settled = settle_late_reply(*answered, stamp ? &*stamp : nullptr);
    if (settled.done) return std::move(*settled.done);
    send_again = settled.send_again;
  }

  if (job.kind == ChangeKind::Removed) {
    if (!stamp && stamp_failure == ReadFailure::Denied) {
      // Unreadable is not gone: a file that cannot be looked up for lack of permission (a folder
      // above it closed) keeps its record and vector until it can be read again.
      log::debug(fmt::format("[processor] {} cannot be looked up ({}); its record is kept", job.path,
                             stamp.error()));
      return ProcessOutcome::Skipped;
    }
    // A removal queued before the file came back (moved back, written again) is checked like a
    // change: what is on disk when the job runs wins.
    bool back = on_disk && ignore_reason(job.path, true, stamp->size).is_keep() &&
                detect_file_type(job.path).supported;
    if (back) {
      auto db = file_db_->lock();
      back = db->directory_exists(job.directory_id);
    }
    if (!back) return remove_file(job);
  } else {
    {
      auto db = file_db_->lock();
      if (!db->directory_exists(job.directory_id)) return ProcessOutcome::Skipped;
    }
    if (!on_disk) return ProcessOutcome::Skipped;
    // A file that became too small after it was queued is no longer indexed.
    if (!ignore_reason(job.path, true, stamp->size).is_keep()) return remove_file(job);
  }

  // One request per path: the file waits for the reply of its request that timed out.
  if (late_outstanding && hold_behind_late_request(job)) {
    log::debug(fmt::format("[processor] {} waits for the late reply of its earlier request", job.path));
    return ProcessOutcome::Skipped;
  }

  FileVersion version = version_of(*stamp);

  // A processed file is sent again only when its content changed: the same stamp means the same
  // file, and otherwise the content hash decides (a touched or copied-back file keeps its vector).
  std::optional<std::string> content_hash;
  // The content hash of a pending record (one the service stored while its mark failed has one).
  std::optional<std::string> pending_hash;
  {
    auto db = file_db_->lock();
    auto stored = db->get_file_by_path(job.path);
    if (!stored) return db_failed(*db, job, stored.error());
    if (*stored && (*stored)->status == FileStatus::Pending) pending_hash = (*stored)->content_hash;
    if (*stored && (*stored)->status == FileStatus::Processed && !send_again) {
      const FileRecord& record = **stored;
      if (same_version(record, version)) return ProcessOutcome::Skipped;
      const std::optional<std::string> stored_hash = record.content_hash;
      db.unlock();
      auto hash = compute_content_hash(job.path);
      if (!hash) return not_found(hash.error());
      if (stored_hash == *hash) {
        auto fingerprint = compute_fingerprint(job.path);
        if (!fingerprint) return not_found(fingerprint.error());
        version.fingerprint = *fingerprint;
        auto relocked = file_db_->lock();
        if (auto written = relocked->set_file_version(job.path, version); !written)
          return db_failed(*relocked, job, written.error());
        return ProcessOutcome::Skipped;
      }
      content_hash = std::move(*hash);
    }
  }

  auto fingerprint = compute_fingerprint(job.path);
  if (!fingerprint) return not_found(fingerprint.error());
  const auto name = file_name(job.path);
  const std::string file_name_text =
      name && common::is_valid_utf8(*name) ? std::string(*name) : std::string();
  const FileTypeInfo detected = detect_file_type(job.path);
  const std::string category = job.category ? *job.category : detected.category.value_or("unknown");
  const std::string file_type = detected.file_type ? *detected.file_type : detected.extension;

  {
    FileUpsert upsert;
    upsert.file_path = job.path;
    upsert.file_name = file_name_text;
    upsert.file_type = file_type;
    upsert.file_category = category;
    upsert.mime_type = detected.mime_type;
    upsert.file_size = version.file_size;
    upsert.modified_time = version.modified_time;
    upsert.modified_time_ns = version.modified_time_ns;
    upsert.inode = version.inode;
    upsert.change_time_ns = version.change_time_ns;
    upsert.fingerprint = *fingerprint;
    upsert.directory_id = job.directory_id;
    upsert.status = FileStatus::Pending;
    upsert.detection_method = detected.detection_method;
    auto db = file_db_->lock();
    // The folder may have left the monitored list since the first test.
    if (!db->directory_exists(job.directory_id)) return ProcessOutcome::Skipped;
    if (auto written = db->upsert_file(upsert); !written) return db_failed(*db, job, written.error());
  }

  if (!content_hash) {
    auto hash = compute_content_hash(job.path);
    if (!hash) return not_found(hash.error());
    content_hash = std::move(*hash);
  }
  {
    auto db = file_db_->lock();
    if (auto written = db->set_content_hash(job.path, *content_hash); !written)
      return db_failed(*db, job, written.error());
  }

  nlohmann::json metadata = nlohmann::json::object();
  metadata["extension"] = detected.extension;
  metadata["mime_type"] = detected.mime_type ? nlohmann::json(*detected.mime_type) : nlohmann::json(nullptr);
  metadata["directory_id"] = job.directory_id ? nlohmann::json(*job.directory_id) : nlohmann::json(nullptr);
  metadata["content_hash"] = *content_hash;

  // A file that was in flight when the service died is sent alone, so that a second death can be
  // pinned on it; other files share the service.
  std::int64_t deaths = 0;
  {
    auto db = file_db_->lock();
    auto count = db->service_deaths(job.path);
    if (!count) return db_failed(*db, job, count.error());
    deaths = *count;
  }
  std::uint64_t takes_before = 0;
  bool stored_already = false;
  {
    auto left = left_pending_.lock();
    takes_before = left->takes;
    const auto unmarked = left->stored_unmarked.find(job.path);
    if (unmarked != left->stored_unmarked.end()) {
      // Only while the record it was stored for is still there: a record removed meanwhile took
      // the file's vector with it.
      stored_already = unmarked->second == *content_hash && pending_hash == *content_hash;
      if (!stored_already) left->stored_unmarked.erase(unmarked);
    }
  }
  EmbedCall call;
  if (stored_already) {
    // The service stored this version already; only its processed mark is missing.
    call = classify_reply(nlohmann::json{{"success", true}});
  } else if (deaths > 0) {
    std::unique_lock alone(service_gate_);
    call = call_process_and_embed(*service_, job.path, category, metadata);
  } else {
    std::shared_lock shared(service_gate_);
    call = call_process_and_embed(*service_, job.path, category, metadata);
  }
  return finish_call(job, call, *content_hash, takes_before);
}

ProcessResult Processor::finish_call(const Job& job, const EmbedCall& call, const std::string& content_hash,
                                     std::uint64_t takes_before) {
  ProcessResult result = record_outcome(job, call, content_hash);
  const auto* error = std::get_if<PipelineError>(&result);
  const bool failed_for_good = call.ending == EmbedCall::Ending::DiedInFlight && error != nullptr &&
                               error->kind == PipelineError::Kind::Server && error->text == kServiceDiedError;
  const bool db_failure = error != nullptr && error->kind == PipelineError::Kind::Db;
  if (db_failure) return result;  // remembered by record_outcome when the machine caused it
  if (call.ending == EmbedCall::Ending::Replied || failed_for_good) {
    auto left = left_pending_.lock();
    left->jobs.erase(job.path);
    if (std::holds_alternative<ProcessOutcome>(result)) {
      left->stored_unmarked.erase(job.path);
      left->disk_full = false;
    }
    return result;
  }
  if (call.ending == EmbedCall::Ending::MachineFailure) {
    remember(job, call.disk_full ? WaitReason::DiskFull : WaitReason::Machine);
    return result;
  }
  if (call.ending == EmbedCall::Ending::TimedOut) {
    remember(job, WaitReason::Service, call.late_reply, content_hash);
    return result;
  }
  bool resend_now = false;
  {
    auto left = left_pending_.lock();
    // A new service got ready while this request was under way: it would wait for the next one.
    if (left->takes != takes_before && late_resend_) {
      left->jobs.erase(job.path);
      resend_now = true;
    }
  }
  if (resend_now) {
    late_resend_(job);
  } else {
    remember(job, WaitReason::Service);
  }
  return result;
}

ProcessResult Processor::db_failed(FileDb& db, const Job& job, std::string text) {
  switch (db.last_failure_kind()) {
    case FileDb::FailureKind::DiskFull:
      remember(job, WaitReason::DiskFull);
      break;
    case FileDb::FailureKind::Machine:
      remember(job, WaitReason::Machine);
      break;
    case FileDb::FailureKind::Other:
      break;
  }
  return db_error(std::move(text));
}

void Processor::remember(const Job& job, WaitReason reason, std::shared_ptr<ReplyChannel> late,
                         std::string content_hash) {
  auto left = left_pending_.lock();
  Left entry;
  entry.order = left->next++;
  entry.job = job;
  entry.reason = reason;
  const auto earlier = left->jobs.find(job.path);
  if (late) {
    entry.late = std::move(late);
    entry.late_until = std::chrono::steady_clock::now() + kLateReplyWait;
    entry.content_hash = std::move(content_hash);
    entry.late_job = job;
  } else if (earlier != left->jobs.end() && (earlier->second.late || earlier->second.answer)) {
    // The path's timed-out request stays to be settled.
    Left& kept = earlier->second;
    entry.late = std::move(kept.late);
    entry.late_until = kept.late_until;
    entry.content_hash = std::move(kept.content_hash);
    entry.late_job = std::move(kept.late_job);
    entry.answer = std::move(kept.answer);
    entry.offered = kept.offered;
  }
  left->jobs.insert_or_assign(job.path, std::move(entry));
  if (reason == WaitReason::DiskFull) left->disk_full = true;
}

Processor::Late Processor::poll_late(Left& entry) {
  if (entry.answer) return Late::Answered;
  if (!entry.late) return Late::None;
  bool closed = false;
  if (auto reply = entry.late->wait_for(std::chrono::milliseconds(0), &closed)) {
    entry.answer = std::move(*reply);
    entry.late.reset();
    return Late::Answered;
  }
  if (!closed && std::chrono::steady_clock::now() < entry.late_until) return Late::Outstanding;
  // The service that had it ended without a reply, or it waited long enough.
  entry.late.reset();
  return Late::None;
}

bool Processor::hold_behind_late_request(const Job& job) {
  auto left = left_pending_.lock();
  const auto entry = left->jobs.find(job.path);
  if (entry == left->jobs.end() || poll_late(entry->second) == Late::None) return false;
  entry->second.job = job;
  return true;
}

Processor::Waiting Processor::waiting() {
  auto left = left_pending_.lock();
  if (left->jobs.empty()) left->disk_full = false;
  return Waiting{left->jobs.size(), left->disk_full};
}

std::vector<std::string> Processor::awaiting_late_replies() {
  std::vector<std::pair<std::uint64_t, std::string>> awaited;
  {
    auto left = left_pending_.lock();
    for (auto& [path, entry] : left->jobs) {
      if (poll_late(entry) != Late::None) awaited.emplace_back(entry.order, path);
    }
  }
  if (awaited.empty()) return {};
  std::sort(awaited.begin(), awaited.end());
  std::vector<std::string> paths;
  auto db = file_db_->lock();
  for (auto& [order, path] : awaited) {
    // A file deleted meanwhile (its late reply still to be undone) is no longer shown.
    auto record = db->get_file_by_path(path);
    if (record && *record) paths.push_back(std::move(path));
  }
  return paths;
}

Processor::Settled Processor::settle_late_reply(const Left& entry, const FileStamp* stamp) {
  const Job& sent = entry.late_job;
  const nlohmann::json& reply = *entry.answer;
  const auto skipped = reply.is_object() ? reply.find("skipped") : reply.end();
  // A request cancelled after its time-out stored nothing: the job goes on and sends the file.
  if (skipped != reply.end() && skipped->is_boolean() && skipped->get<bool>()) return {};
  EmbedCall call = classify_reply(reply);
  std::optional<FileRecord> record;
  {
    auto db = file_db_->lock();
    const bool folder_kept = db->directory_exists(sent.directory_id);
    if (folder_kept) {
      auto found = db->get_file_by_path(sent.path);
      if (!found) return {db_failed(*db, entry.job, found.error())};
      record = std::move(*found);
    }
    if (!record || record->status != FileStatus::Pending || record->content_hash != entry.content_hash) {
      db.unlock();
      if (!stored_by(call)) return {};
      if (!record) {
        // The file or its folder left the index while the service read it: what it wrote goes.
        log::info(
            fmt::format("[processor] late reply for {}: the file left the index meanwhile; its vector "
                        "is removed",
                        sent.path));
        remove_vector(sent.path);
        return {};
      }
      // Another version is recorded: the one the service wrote last may be older.
      log::info(fmt::format("[processor] late reply for {} was for an older version; the file is sent again",
                            sent.path));
      return {std::nullopt, true};
    }
  }
  log::info(fmt::format("[processor] late reply for {} recorded", sent.path));
  ProcessResult result = finish_call(sent, call, entry.content_hash, 0);
  const auto* error = std::get_if<PipelineError>(&result);
  if (error == nullptr) return {};
  // Waits to be sent again (remembered), or failed for this version: the job ends here unless the
  // file changed since that version was sent.
  if (call.ending != EmbedCall::Ending::Replied || error->kind != PipelineError::Kind::Server ||
      (stamp != nullptr && same_version(*record, version_of(*stamp)))) {
    return {std::move(result)};
  }
  log::warn(fmt::format("[processor] late reply for {}: {}", sent.path, error->display()));
  return {};
}

void Processor::set_late_resend(std::function<void(const Job&)> resend) {
  late_resend_ = std::move(resend);
}

std::vector<Job> Processor::take_left_pending() {
  return take(SIZE_MAX, true);
}

std::vector<Job> Processor::take_waiting(std::size_t at_most) {
  return take(at_most, false);
}

std::vector<Job> Processor::take(std::size_t at_most, bool service_ready) {
  std::vector<Left> taken;
  std::vector<Job> jobs;
  {
    auto left = left_pending_.lock();
    if (service_ready) ++left->takes;
    for (auto it = left->jobs.begin(); it != left->jobs.end();) {
      Left& entry = it->second;
      const Late late = poll_late(entry);
      if (late == Late::Answered && !entry.offered) {
        // Settled by the next job for the path; a removal always reaches the processor, which
        // handles it like a change when the file is there.
        Job settle = entry.job;
        settle.kind = ChangeKind::Removed;
        settle.category.reset();
        jobs.push_back(std::move(settle));
        entry.offered = true;
      }
      // Still to be answered by a service that is there, or to be settled: not sent twice.
      if (late != Late::None) {
        ++it;
        continue;
      }
      taken.push_back(std::move(entry));
      it = left->jobs.erase(it);
    }
    std::sort(taken.begin(), taken.end(), [](const Left& a, const Left& b) { return a.order < b.order; });
    // Beyond `at_most`, files stay for a later call.
    while (taken.size() > at_most) {
      const std::string path = taken.back().job.path;
      left->jobs.insert_or_assign(path, std::move(taken.back()));
      taken.pop_back();
    }
  }
  jobs.reserve(jobs.size() + taken.size());
  for (auto& entry : taken) jobs.push_back(std::move(entry.job));
  return jobs;
}

ProcessResult Processor::record_outcome(const Job& job, const EmbedCall& call,
                                        const std::string& content_hash) {
  const std::string& path = job.path;
  // A service that could not read a file that is not there now (its drive gone, its folder moved away
  // or deleted) or that we cannot read either (made unreadable while it was sent) did not fail for
  // the file.
  const bool unreadable_now = call.ending == EmbedCall::Ending::Replied && !stored_by(call) &&
                              (read_denied(path) || !stamp_as_named(job));
  auto db = file_db_->lock();
  if (!db->directory_exists(job.directory_id)) {
    // The folder left the monitored list while the service read the file: its vectors were pruned
    // then, but this request may have written after that. The reply comes after the write, so
    // dropping the file's vector now leaves nothing of the folder behind. The record went with the
    // folder.
    db.unlock();
    remove_vector(path);
    return ProcessOutcome::Skipped;
  }
  switch (call.ending) {
    case EmbedCall::Ending::Replied: {
      const auto success = call.reply.is_object() ? call.reply.find("success") : call.reply.end();
      if (call.reply.is_object() && success != call.reply.end() && success->is_boolean() &&
          success->get<bool>()) {
        if (auto marked = db->mark_processed(path); !marked) {
          // Stored by the service: the next try only records it.
          if (db->last_failure_kind() != FileDb::FailureKind::Other)
            left_pending_.lock()->stored_unmarked.insert_or_assign(path, content_hash);
          return db_failed(*db, job, marked.error());
        }
        return ProcessOutcome::Processed;
      }
      std::string text = "unknown error";
      if (call.reply.is_object()) {
        auto error = call.reply.find("error");
        if (error != call.reply.end() && error->is_string()) text = error->get<std::string>();
      }
      if (unreadable_now) {
        // Marked failed, this version would be skipped for good: a drive plugged back or a folder's
        // permissions coming back change nothing in the file's stamp. Pending, it goes through at its
        // next offer once it is back; deleted for good, it goes with its removal.
        log::info(fmt::format("[processor] {} cannot be read now; it stays pending until it can be", path));
        return server_error(std::move(text));
      }
      if (auto marked = db->mark_failed(path, text); !marked) return db_failed(*db, job, marked.error());
      return server_error(std::move(text));
    }
    case EmbedCall::Ending::NotDelivered:
    case EmbedCall::Ending::MachineFailure:
    case EmbedCall::Ending::TimedOut:
      // Not the file's fault: it stays pending, and the next scan, event or ready service retries it.
      return server_error(call.error);
    case EmbedCall::Ending::DiedInFlight: {
      auto deaths = db->record_service_death(path);
      if (!deaths) return db_failed(*db, job, deaths.error());
      if (*deaths >= kServiceDeathLimit) {
        log::warn(
            fmt::format("[processor] the document service stopped {} times while reading {}; not retried",
                        *deaths, path));
        if (auto marked = db->mark_failed(path, kServiceDiedError); !marked)
          return db_failed(*db, job, marked.error());
        return server_error(std::string(kServiceDiedError));
      }
      return server_error(call.error);
    }
  }
  return server_error(call.error);
}

}  // namespace mf
