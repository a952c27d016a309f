/*
 * Checks whether the registry's models are installed under a data directory and unpacks the
 * zstd-compressed tar archives from the resource directory into place. check_model_installed
 * decides installation per runtime, and the collect_ and build_ helpers plus the start-up check
 * are built on it, so each call reads the file system again. Extraction runs archive file →
 * zstd_read (a libarchive read callback decoding into a ZstdSource) → tar reader → refusal check
 * per entry → disk writer below a staging folder, then move_into_place swaps the result into
 * models/<role>. g_extraction_running is set by extract_all_models and cleared by it or by the
 * extraction thread, so a second call while it is set starts nothing.
 */
#include "core/model_manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "common/io_error.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "utils/data_dir.h"
#include "utils/logging.h"

namespace mf {
namespace {

// Size of each fread from the archive file into ZstdSource::in_buffer.
constexpr std::size_t kArchiveReadBuffer = 8 * 1024;
// Size of the tail hashed for a "last_mb" checksum; a file smaller than this is hashed whole.
constexpr std::size_t kChecksumTailBytes = 1024 * 1024;
constexpr std::string_view kSetUpHint = "Run `make models` to prepare the model archives for development.";

// Set while an extraction thread runs; a second extract_all_models then starts nothing.
std::atomic<bool> g_extraction_running{false};

// stat follows links and accepts any kind of entry, so a folder in a required file's place counts
// as present, while a dangling link does not.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Paths go through repair_utf8 before they reach logs, JSON or a status, since the raw bytes need
// not be valid UTF-8.
std::string path_text(const std::filesystem::path& path) {
  return common::repair_utf8(path.string());
}

// The "moondream" test of one file: its size, and the checksum of its last MiB when one is given.
std::optional<std::uint64_t> accepted_single_file(const std::filesystem::path& file,
                                                  const DownloadInfo& download) {
  // Opened at the end (ios::ate) so tellg gives the size without reading the file; a size unequal
  // to download.size_bytes rejects the file at once.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const auto end = in.tellg();
  if (end < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(end);
  if (size != download.size_bytes) return std::nullopt;
  // Only "last_mb" checksums are verified; any other type, or the "placeholder" value, accepts the
  // file on its size alone.
  if (download.checksum_type != "last_mb" || download.checksum == "placeholder") return size;
  // For a 5 MiB file, tail is 1 MiB and the read starts at offset 4 MiB; for a 300 KiB file, tail
  // is 300 KiB and the read starts at 0.
  const std::uint64_t tail = std::min<std::uint64_t>(size, kChecksumTailBytes);
  std::string bytes(tail, '\0');
  in.seekg(static_cast<std::streamoff>(size - tail));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(tail))) return std::nullopt;
  // The expected checksum must be exactly 8 characters equal to the first 8 characters of
  // sha256_hex of the tail, compared case by case as written.
  if (download.checksum.size() != 8 || common::sha256_hex(bytes).substr(0, 8) != download.checksum)
    return std::nullopt;
  return size;
}

// Log text for a role list: {"text", "vision"} gives ["text", "vision"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& roles) {
  std::string out = "[";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + roles[i] + "\"";
  }
  return out + "]";
}

// ---- archive reading: file → zstd stream decoder → tar reader -------------------------------------

struct ZstdSource {
  // Owns the archive file and the decoder, both released by the destructor; unpack keeps it alive
  // in a unique_ptr for as long as the reader may call zstd_read with its raw pointer.
  std::FILE* file = nullptr;
  ZSTD_DStream* stream = nullptr;
  std::vector<char> in_buffer = std::vector<char>(kArchiveReadBuffer);
  // The unread part of in_buffer; pos == size means more bytes must be read before decoding.
  ZSTD_inBuffer input{nullptr, 0, 0};
  // Sized by ZSTD_DStreamOutSize; each block handed to libarchive points into this buffer and is
  // overwritten by the next call.
  std::vector<char> out_buffer = std::vector<char>(ZSTD_DStreamOutSize());
  std::size_t frame_left = 0;  // the decoder's last hint: 0 at a frame's end
  // Set once fread returns 0 without a stream error.
  bool file_done = false;
  // Set by the first non-empty read; tells an empty file apart from one that ends inside a frame.
  bool saw_data = false;

  ~ZstdSource() {
    if (stream) ZSTD_freeDStream(stream);
    if (file) std::fclose(file);
  }
};

// Loops until the decoder yields output, returns 0 at the clean end, or -1 with an error set on
// the reader; a decode step that consumes input without producing output goes round again.
la_ssize_t zstd_read(struct archive* reader, void* data, const void** block) {
  auto* source = static_cast<ZstdSource*>(data);
  for (;;) {
    if (source->input.pos == source->input.size && !source->file_done) {
      const std::size_t n = std::fread(source->in_buffer.data(), 1, source->in_buffer.size(), source->file);
      if (n == 0) {
        if (std::ferror(source->file)) {
          archive_set_error(reader, EIO, "%s", common::io_error_text(EIO).c_str());
          return -1;
        }
        source->file_done = true;
      } else {
        source->saw_data = true;
      }
      // n may be 0 here, leaving input empty so the end check below runs.
      source->input = {source->in_buffer.data(), n, 0};
    }
    if (source->input.pos == source->input.size && source->file_done) {
      // The end counts as clean only when the last hint was 0 (a frame finished) and some data was
      // read; frame_left starts at 0, so saw_data is what rejects an empty file.
      if (source->frame_left != 0 || !source->saw_data) {
        archive_set_error(reader, EILSEQ, "Zstd decompression failed: %s",
                          source->saw_data ? "the archive ends inside a frame" : "the archive is empty");
        return -1;
      }
      return 0;
    }
    ZSTD_outBuffer output{source->out_buffer.data(), source->out_buffer.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(source->stream, &output, &source->input);
    if (ZSTD_isError(hint)) {
      archive_set_error(reader, EILSEQ, "Zstd decompression failed: %s", ZSTD_getErrorName(hint));
      return -1;
    }
    // A non-zero hint means the current frame is unfinished; it is kept for the end check above.
    source->frame_left = hint;
    if (output.pos > 0) {
      *block = source->out_buffer.data();
      return static_cast<la_ssize_t>(output.pos);
    }
  }
}

// The components of an archive path; "." parts and empty parts dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// Why an entry may not be written below the target, or none when it may.
std::optional<std::string> refusal(struct archive_entry* entry, std::string_view name) {
  if (name.empty()) return "an entry without a name";
  if (name.front() == '/') return "an absolute path";
  const auto parts = components(name);
  // ".." is refused anywhere, even where the path would stay inside, so "a/../b" fails.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return "a path with \"..\"";
  if (archive_entry_hardlink(entry) != nullptr) return "a hard link";
  const auto type = archive_entry_filetype(entry);
  // A link's target is resolved from the link's own folder: for entry "m/lib/x" linking "../../y",
  // {m, lib} becomes {m}, then {}, then {y} and is accepted, while "../../../y" pops past the top
  // and is refused.
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    const std::string_view link = target ? target : "";
    if (link.empty() || link.front() == '/') return "a link leading out of the folder";
    std::vector<std::string> resolved(parts.begin(), parts.end());
    if (!resolved.empty()) resolved.pop_back();
    for (const auto& part : components(link)) {
      if (part != "..") {
        resolved.push_back(part);
      } else if (resolved.empty()) {
        return "a link leading out of the folder";
      } else {
        resolved.pop_back();
      }
    }
    return std::nullopt;
  }
  // Devices, fifos, sockets and other types are refused.
  if (type != AE_IFREG && type != AE_IFDIR) return "an entry that is neither a file, a folder nor a link";
  return std::nullopt;
}

// Unpacks the zstd-compressed tar archive `archive_path` below `into` (which exists).
Result<void> unpack(const std::filesystem::path& archive_path, const std::filesystem::path& into) {
  // Declared before reader and writer, so it is destroyed after them and the reader never outlives
  // the source it reads.
  auto source = std::make_unique<ZstdSource>();
  source->file = std::fopen(archive_path.c_str(), "rb");
  if (!source->file) return fail(common::io_error_text(errno));
  source->stream = ZSTD_createDStream();
  if (!source->stream) return fail("Zstd decompression failed: cannot create the decoder");
  const std::size_t init = ZSTD_initDStream(source->stream);
  if (ZSTD_isError(init)) return fail(fmt::format("Zstd decompression failed: {}", ZSTD_getErrorName(init)));

  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_disk_new(),
                                                                        archive_write_free);
  // Only plain tar with no filter: zstd_read already decompresses, so libarchive sees the bare tar
  // stream.
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_none(reader.get());
  // libarchive also refuses to write through links or to paths with "..", besides the refusal
  // checks.
  archive_write_disk_set_options(writer.get(),
                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // No open or close callbacks: the file and decoder are set up above and released by ZstdSource's
  // destructor.
  if (archive_read_open(reader.get(), source.get(), nullptr, zstd_read, nullptr) != ARCHIVE_OK) {
    return fail(archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                   : "cannot read the archive");
  }
  const auto read_error = [&]() -> std::string {
    const char* text = archive_error_string(reader.get());
    return text ? text : "cannot read the archive";
  };
  const auto write_error = [&]() -> std::string {
    const char* text = archive_error_string(writer.get());
    return text ? text : "cannot write the archive's files";
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is tolerated; only failed or fatal statuses end the extraction.
    if (status < ARCHIVE_WARN) return fail(read_error());
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    // The first refused entry fails the whole extraction; what was already written stays in
    // staging, which the caller removes.
    if (auto why = refusal(entry, name)) {
      return fail(fmt::format("Refused archive entry \"{}\": {}", common::repair_utf8(name), *why));
    }
    const auto parts = components(name);
    if (parts.empty()) continue;  // the archive's own "." folder
    std::filesystem::path destination = into;
    for (const auto& part : parts) destination /= part;
    // The writer receives the name rebuilt from components under into, so "./" prefixes and
    // doubled slashes disappear and every entry lands below the staging folder.
    archive_entry_set_pathname(entry, destination.c_str());
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return fail(write_error());
    // Only regular files carry data; folders and links are complete with their header.
    if (archive_entry_filetype(entry) == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // The offset is passed on so the writer places each block where it belongs in the file.
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(read_error());
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(write_error());
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return fail(write_error());
  }
  // Closing the writer may still fail, for instance while setting folder metadata it deferred;
  // such a failure fails the extraction.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(write_error());
  return {};
}

// Moves every top-level entry of `staging` into `target`, replacing what is there.
Result<void> move_into_place(const std::filesystem::path& staging, const std::filesystem::path& target) {
  std::error_code error;
  // If staging cannot be opened the loop does not run and the error is reported after it.
  for (const auto& entry : std::filesystem::directory_iterator(staging, error)) {
    const auto destination = target / entry.path().filename();
    // Removing a destination that does not exist is no error; between this removal and the rename,
    // the entry is absent from the target.
    std::filesystem::remove_all(destination, error);
    if (error) return fail(common::io_error_text(error));
    std::filesystem::rename(entry.path(), destination, error);
    if (error) return fail(common::io_error_text(error));
  }
  if (error) return fail(common::io_error_text(error));
  return {};
}

// The thread gets its own copies of roles, handle and directory; a std::system_error from starting
// the thread is passed to stop_program.
void spawn_detached(std::vector<std::string> roles, AppHandlePtr app, std::filesystem::path data_dir) {
  try {
    std::thread(model_extraction_thread, std::move(roles), std::move(app), std::move(data_dir)).detach();
  } catch (const std::system_error&) {
    stop_program("failed to spawn thread");
  }
}

// Payload {"model_type", "status"}, plus "message" only when one is given (the error text).
void emit_progress(const AppHandlePtr& app, std::string_view role, std::string_view status,
                   std::optional<std::string> message = std::nullopt) {
  nlohmann::json payload = {{"model_type", role}, {"status", status}};
  if (message) payload["message"] = *message;
  app->emit(kModelExtractProgressEvent, payload);
}

}  // namespace

std::filesystem::path model_dir_path(const std::filesystem::path& data_dir, std::string_view role,
                                     std::string_view model_id) {
  return data_dir / kModelsDirName / role / model_id;
}

std::filesystem::path model_dir_path(std::string_view role, std::string_view model_id) {
  return model_dir_path(app_data_dir(), role, model_id);
}

ModelFileStatus check_model_installed(const std::filesystem::path& data_dir, std::string_view role,
                                      const ModelSpec& spec) {
  // A missing hf_config or any missing required file gives the default status; when installed, the
  // reported path is the model folder.
  const auto folder = model_dir_path(data_dir, role, spec.id);
  if (spec.runtime == "huggingface" || spec.runtime == "onnx") {
    if (!spec.hf_config) return {};
    for (const auto& file : spec.hf_config->required_files) {
      if (!metadata_readable(folder / file)) return {};
    }
    return {true, path_text(folder), std::nullopt};
  }
  // Takes the first regular file that passes the size and checksum test and reports that file and
  // its size; directory_iterator's order is unspecified, so when several pass, which one is
  // reported is not fixed.
  if (spec.runtime == "moondream") {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    // A missing or unreadable folder means not installed.
    if (error) return {};
    for (const auto& entry : it) {
      std::error_code type_error;
      // Entries whose type cannot be read are skipped like folders; is_regular_file follows links.
      if (!entry.is_regular_file(type_error)) continue;
      if (const auto size = accepted_single_file(entry.path(), spec.download)) {
        return {true, path_text(entry.path()), *size};
      }
    }
  }
  return {};
}

ModelFileStatus check_model_installed(std::string_view role, const ModelSpec& spec) {
  return check_model_installed(app_data_dir(), role, spec);
}

std::map<std::string, ModelFileStatus> collect_model_statuses(const std::filesystem::path& data_dir) {
  std::map<std::string, ModelFileStatus> statuses;
  // A std::map, so roles come back in ascending order.
  for (const auto& [role, spec] : model_registry().models)
    statuses[role] = check_model_installed(data_dir, role, spec);
  return statuses;
}

std::map<std::string, ModelFileStatus> collect_model_statuses() {
  return collect_model_statuses(app_data_dir());
}

std::vector<std::string> collect_missing_required(const std::map<std::string, ModelFileStatus>& statuses) {
  std::vector<std::string> missing;
  for (const auto& [role, status] : statuses) {
    if (is_missing_required_model(role, status)) missing.push_back(role);
  }
  return missing;
}

std::vector<std::string> collect_models_to_extract(const std::filesystem::path& data_dir) {
  std::vector<std::string> roles;
  for (const auto& [role, spec] : model_registry().models) {
    // Uses spec.required directly; the roles come in the registry's iteration order.
    if (spec.required && !check_model_installed(data_dir, role, spec).exists) roles.push_back(role);
  }
  return roles;
}

std::vector<std::string> collect_models_to_extract() {
  return collect_models_to_extract(app_data_dir());
}

nlohmann::json build_models_info(const std::filesystem::path& data_dir) {
  // nlohmann::json objects keep their keys sorted, which gives the ascending keys at both levels.
  nlohmann::json info = nlohmann::json::object();
  for (const auto& [role, spec] : model_registry().models) {
    nlohmann::json entry = {
        {"id", spec.id}, {"name", spec.name}, {"runtime", spec.runtime}, {"lazy_load", spec.lazy_load}};
    if (auto path = check_model_installed(data_dir, role, spec).path) entry["path"] = *path;
    info[role] = std::move(entry);
  }
  return info;
}

nlohmann::json build_models_info() {
  return build_models_info(app_data_dir());
}

std::filesystem::path model_archive_path(const std::filesystem::path& resource_dir,
                                         std::string_view model_id) {
  // An id "abc" gives resource_dir/models/abc.tar.zst.
  return resource_dir / "models" / (std::string(model_id) + ".tar.zst");
}

std::optional<std::vector<std::string>> check_required_models(const AppHandlePtr& app,
                                                              const std::filesystem::path& data_dir) {
  const auto missing = collect_missing_required(collect_model_statuses(data_dir));
  // Every required model installed: no roles, nothing logged.
  if (missing.empty()) return std::nullopt;
  log::warn("[models] Missing required models: " + quoted_list(missing));
  const auto& models = model_registry().models;
  const auto resources = app->resource_dir();
  for (const auto& role : missing) {
    const auto spec = models.find(role);
    // One readable archive among the missing roles is enough to return all of them; roles not in
    // the registry are skipped.
    if (spec != models.end() && metadata_readable(model_archive_path(resources, spec->second.id)))
      return missing;
  }
  log::error("[models] ERROR: Required models not found and no bundled archives available.");
  log::info(
      fmt::format("[models] Run `make models` to put the model archives into {}/models, the development "
                  "resource path",
                  kDevelopmentResourceDir));
  for (const auto& role : missing) {
    const auto spec = models.find(role);
    if (spec == models.end()) continue;
    log::info("[models]   Expected: " + path_text(model_dir_path(data_dir, role, spec->second.id)));
  }
  app->exit(1);
  return missing;  // only with an exit that returns (never in the program)
}

std::optional<std::vector<std::string>> check_required_models(const AppHandlePtr& app) {
  return check_required_models(app, app_data_dir());
}

Result<void> extract_model_archive(const AppHandlePtr& app, std::string_view role,
                                   const std::filesystem::path& data_dir) {
  const auto& models = model_registry().models;
  const auto found = models.find(role);
  if (found == models.end()) return fail(fmt::format("Unknown model type: {}", role));
  const ModelSpec& spec = found->second;
  const auto archive = model_archive_path(app->resource_dir(), spec.id);
  if (!metadata_readable(archive)) {
    return fail(fmt::format("Bundled model archive not found: {}. {}", path_text(archive), kSetUpHint));
  }
  const auto model_dir = model_dir_path(data_dir, role, spec.id);
  // The target is models/<role>; the archive's top folder, named by the id, becomes target/<id>
  // after the move.
  const auto target = model_dir.parent_path();
  if (target.empty()) return fail("Invalid model path");
  std::error_code error;
  std::filesystem::create_directories(target, error);
  if (error) return fail(common::io_error_text(error));
  log::info(fmt::format("[model-manager] Extracting {} to {}", path_text(archive), path_text(target)));

  // Unpacked beside the target and moved in only when complete: a failure leaves no model behind.
  std::string pattern = (target / (".extracting-" + spec.id + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in pattern itself, so pattern then holds the created folder; it
  // sits beside the target, on the same file system, so the later renames stay within one device.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(common::io_error_text(errno));
  const std::filesystem::path staging = pattern;
  // Links inside the archive are never written through; the folders above the target may be links
  // (a linked ~/.config, say), so the unpacking starts from the staging folder's real path.
  const std::filesystem::path real_staging = std::filesystem::canonical(staging, error);
  // A failure to resolve the real path fails the extraction without unpacking; the folder is still
  // removed below.
  auto result = error ? Result<void>(fail(common::io_error_text(error))) : unpack(archive, real_staging);
  if (result) result = move_into_place(staging, target);
  // Runs after success as well as failure; after a successful move the folder is empty. This
  // removal's own error does not change the result.
  std::filesystem::remove_all(staging, error);
  if (!result) return result;
  log::info(fmt::format("[model-manager] Extracted {}", role));
  return {};
}

Result<void> extract_model_archive(const AppHandlePtr& app, std::string_view role) {
  return extract_model_archive(app, role, app_data_dir());
}

void extract_all_models(const AppHandlePtr& app, const std::filesystem::path& data_dir) {
  // exchange returns the previous value: true means an extraction is running and this call does
  // nothing; otherwise the flag is now set until cleared below or by the thread.
  if (g_extraction_running.exchange(true)) return;
  auto roles = collect_models_to_extract(data_dir);
  // Sorted so that progress events arrive in role order.
  std::sort(roles.begin(), roles.end());
  if (roles.empty()) {
    g_extraction_running = false;
    app->emit(kModelExtractCompleteEvent, nullptr);
    return;
  }
  // From here the thread owns clearing the flag.
  spawn_detached(std::move(roles), app, data_dir);
}

void extract_all_models(const AppHandlePtr& app) {
  extract_all_models(app, app_data_dir());
}

void model_extraction_thread(std::vector<std::string> roles, AppHandlePtr app,
                             std::filesystem::path data_dir) {
  for (const auto& role : roles) {
    emit_progress(app, role, "extracting");
    // The first failure stops the remaining roles and no completion event is sent.
    if (auto extracted = extract_model_archive(app, role, data_dir); !extracted) {
      // Cleared before the error event, so a new extract_all_models started on receiving it is not
      // ignored.
      g_extraction_running = false;
      emit_progress(app, role, "error", extracted.error());
      return;
    }
    emit_progress(app, role, "done");
  }
  // Cleared before the completion event for the same reason.
  g_extraction_running = false;
  app->emit(kModelExtractCompleteEvent, nullptr);
}

}  // namespace mf
