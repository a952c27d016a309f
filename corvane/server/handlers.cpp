/*
 * Answers each request object by its action and turns any std::exception thrown inside an action
 * into an error reply that carries the request's id as received and the handling time. For
 * process_and_embed, the category picks an extractor. The record's text is then encoded and the
 * folder and request cancellations are tested, and only then is the row upserted into the folder's
 * embeddings.db through a shared per-store writer and the folder's cached index invalidated. For
 * query, the text is encoded, the cached index for the folder is searched, the rows are loaded by
 * id and sorted by score. Both actions write a status line before working and the `idle` line on
 * every way out.
 */
#include "corvane/server/handlers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

#include "common/json_truth.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "corvane/config/logging.h"
#include "corvane/core/errors.h"
#include "corvane/extractors/document.h"
#include "corvane/extractors/image.h"
#include "corvane/legacy/ppt_processor.h"
#include "corvane/legacy/spreadsheet_processor.h"
#include "corvane/models/registry.h"
#include "corvane/search/index_manager.h"
#include "corvane/search/vector_search.h"
#include "corvane/server/cancellations.h"
#include "corvane/server/protocol.h"
#include "corvane/storage/sqlite_store.h"
#include "corvane/utils/doc_text.h"
#include "corvane/utils/ocr.h"
#include "corvane/utils/paths.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A function-local static is built once, on first use, even when several pool threads call this
// together.
const log::Logger& logger() {
  static const log::Logger l = log::get_logger("corvane.server.handlers");
  return l;
}

// A required member: its absence fails with the member's name in single quotes.
const Record& required(const Record& request, const char* name) {
  const auto it = request.find(name);
  // The message is only the quoted name, e.g. "'outdir'", so an absent member fails differently
  // from a present one of the wrong type (ValueError below).
  if (it == request.end()) throw ServiceError(fmt::format("'{}'", name));
  return *it;
}

std::string required_text(const Record& request, const char* name) {
  const Record& v = required(request, name);
  if (!v.is_string()) throw ValueError(fmt::format("'{}' must be a text", name));
  return v.get<std::string>();
}

// The category folder in normal form, so that "docs/" and "docs" are one folder to the index cache.
// A NUL byte would cut the path where the system reads it and open another folder's store.
fs::path outdir_of(const Record& request) {
  // Absent fails as ServiceError and a non-text value as ValueError, both before any status line
  // is written.
  const std::string text = required_text(request, "outdir");
  if (text.find('\0') != std::string::npos) {
    throw ValueError("Invalid outdir: " + common::write_json(Record(text)));
  }
  return normalize_path_text(text);
}

// The pointer points into `request` and stays valid only while that object lives unchanged.
const Record* member(const Record& request, const char* name) {
  const auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

// The truth value of an optional member, `fallback` when absent.
bool truthy(const Record* v, bool fallback) {
  // Only absence uses the fallback; a present member, null included, is judged by json_truthy.
  return v == nullptr ? fallback : common::json_truthy(*v);
}

std::optional<std::string> optional_text(const Record& request, const char* name) {
  const Record* v = member(request, name);
  // Null and absent both mean "not given"; a non-text value such as 3 is passed on as its JSON
  // text "3".
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return common::write_json(*v);
}

std::string text_or(const Record& request, const char* name, const std::string& fallback) {
  const Record* v = member(request, name);
  // Unlike optional_text, a null member is not treated as absent: it goes to write_json like any
  // other non-text value.
  if (v == nullptr) return fallback;
  if (v->is_string()) return v->get<std::string>();
  return common::write_json(*v);
}

// An optional integer member; `fallback` when absent. A value that is no whole number fails.
long long integer_or(const Record& request, const char* name, long long fallback) {
  const Record* v = member(request, name);
  if (v == nullptr) return fallback;
  // Numbers beyond the 64-bit range are cut to its ends (never wrapped around).
  if (v->is_number_unsigned()) {
    // For example 18446744073709551615 becomes LLONG_MAX rather than a negative number.
    return static_cast<long long>(std::min<std::uint64_t>(v->get<std::uint64_t>(), LLONG_MAX));
  }
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Converting a double outside the 64-bit range to an integer is undefined: test the range first.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) {
      return static_cast<long long>(d);
    }
  }
  // Texts such as "5" also end here: no text is parsed as a number.
  throw ValueError(fmt::format("Invalid {}: {}", name, common::write_json(*v)));
}

Record reply(const std::string& req_id, bool success) {
  // handle() later replaces this text id with the id value as received.
  Record r;
  r["id"] = req_id;
  r["success"] = success;
  return r;
}

Record error_reply(const std::string& req_id, const std::string& error) {
  Record r = reply(req_id, false);
  r["error"] = error;
  return r;
}

// The reply of a request whose work stopped because it or its folder was cancelled.
Record cancelled_reply(const std::string& req_id) {
  // `success` is true so the client does not count the file as failed.
  Record r = reply(req_id, true);
  r["skipped"] = true;
  r["reason"] = "cancelled";
  return r;
}

// Gives the extractor's options the two cancel checks: the request's folder (only when the request
// names one) and the request itself.
template <typename Options>
void set_cancel_checks(Options& options, Cancellations& cancellations, const std::string& req_id,
                       bool has_directory, const std::optional<std::int64_t>& directory_int) {
  // Both lambdas capture the pointer and copies of the id values, so they stay usable after this
  // call for as long as `cancellations` lives.
  Cancellations* marks = &cancellations;
  if (has_directory) {
    // A value that is no integer can never be in the set of cancelled folders.
    options.is_cancelled = [marks, directory_int] {
      // directory_int is also empty when the given id converted to 0, so folder 0 is never tested.
      return directory_int.has_value() && marks->is_directory_cancelled(*directory_int);
    };
  }
  options.is_request_cancelled = [marks, req_id] { return marks->is_request_cancelled(req_id); };
}

// The chunk's member as the text the embedded string shows (texts as they are, else JSON).
std::string value_text(const Record& v) {
  // Booleans and null are spelled "True", "False" and "None"; numbers come out as JSON text, e.g.
  // 1.5 gives "1.5". Action and category names go through this too.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return common::write_json(v);
}

// Appends `piece` to `out` while `out` holds fewer than kEmbedMaxBytes bytes (more can never be
// embedded), cutting it at a character boundary.
void append_capped(std::string& out, std::string_view piece) {
  // Once the cap is reached, every later piece is dropped whole.
  if (out.size() >= kEmbedMaxBytes) return;
  std::size_t room = kEmbedMaxBytes - out.size();
  if (piece.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80) --room;
    piece = piece.substr(0, room);
  }
  out.append(piece);
}

// The parts joined with `sep`, cut after kEmbedMaxBytes bytes.
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator is capped like any piece, so a full text can end in a separator.
    if (i > 0) append_capped(out, sep);
    append_capped(out, parts[i]);
  }
  return out;
}

}  // namespace

std::string elapsed_text(std::chrono::steady_clock::time_point start) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // For example 1.2345 ms gives "1.23ms".
  return fmt::format("{:.2f}ms", ms);
}

std::string presentation_text(const Record& record) {
  std::vector<std::string> texts;
  const auto chunks = record.find("chunks");
  if (chunks != record.end() && chunks->is_array()) {
    for (const auto& chunk : *chunks) {
      // Tested before each chunk, so the loop stops once ten texts are kept. Chunks skipped as
      // empty, null or non-objects do not count toward the ten.
      if (texts.size() == 10) break;
      if (!chunk.is_object()) continue;
      const auto t = chunk.find("text");
      if (t == chunk.end() || t->is_null()) continue;
      std::string text = value_text(*t);
      // An oversized text is first shortened by cut_for_embedding; join then caps the whole.
      if (text.size() > kEmbedMaxBytes) text = cut_for_embedding(text);
      if (!text.empty()) texts.push_back(std::move(text));
    }
  }
  return join(texts, " ");
}

std::string spreadsheet_text(const Record& record) {
  std::vector<std::string> rows;
  const auto chunks = record.find("chunks");
  if (chunks != record.end() && chunks->is_array()) {
    std::size_t seen = 0;
    for (const auto& chunk : *chunks) {
      // The post-increment makes the eleventh chunk see 10 and stop. Every chunk counts here, even
      // non-objects and empty rows, unlike presentation_text.
      if (seen++ == 10) break;
      if (!chunk.is_object()) continue;
      const auto values = chunk.find("values");
      if (values == chunk.end() || !values->is_array() || values->empty()) continue;
      std::string row;
      bool first = true;
      for (const auto& v : *values) {
        // The values of one row are joined with single blanks, then the rows with single blanks,
        // so "r1 1 r2 2" does not show where a row ends.
        if (!first) append_capped(row, " ");
        append_capped(row, value_text(v));
        first = false;
      }
      rows.push_back(std::move(row));
    }
  }
  return join(rows, " ");
}

RequestHandler::RequestHandler(ModelRegistry& model_registry, IndexCache& index_cache,
                               const Settings& settings, JSONLProtocol& protocol,
                               Cancellations& cancellations)
    : model_registry_(model_registry),
      index_cache_(index_cache),
      settings_(settings),
      protocol_(protocol),
      cancellations_(cancellations) {}

void RequestHandler::push_status(Record status) {
  // The protocol serialises writes itself, so several pool threads can write status lines
  // together.
  protocol_.send(status);
}

Record RequestHandler::handle(const Record& request) {
  // The text id serves for logging and as the key for request cancellation checks.
  const std::string req_id = request_id_of(request);
  const auto ait = request.find("action");
  // A non-text action such as 5 becomes "5" and gets "Unknown action: 5"; an absent one reads
  // "None".
  const std::string action = (ait == request.end()) ? "None" : value_text(*ait);
  log::RequestLogger scope(logger(), req_id, action);
  const auto start = std::chrono::steady_clock::now();
  Record result;
  try {
    if (action == "process_and_embed") {
      result = handle_process_and_embed(req_id, request);
    } else if (action == "query") {
      result = handle_query(req_id, request);
    } else if (action == "health") {
      result = handle_health(req_id);
    } else if (action == "clear_cache") {
      result = handle_clear_cache(req_id);
    } else if (action == "cancel_directory") {
      result = handle_cancel_directory(req_id, request);
    } else if (action == "cancel_request") {
      result = handle_cancel_request(req_id, request);
    } else {
      result = error_reply(req_id, "Unknown action: " + action);
    }
  } catch (const std::exception& e) {
    logger().error(std::string("Handler error: ") + e.what(), log::Fields{req_id, action, ""});
    result = error_reply(req_id, e.what());
    // The client sends the file again later instead of marking it failed.
    if (dynamic_cast<const DiskFullError*>(&e) != nullptr) {
      result["error_kind"] = kDiskFullErrorKind;
    } else if (dynamic_cast<const MachineError*>(&e) != nullptr) {
      result["error_kind"] = kMachineErrorKind;
    }
  }
  // The reply carries the request's id as received (a number stays a number).
  result["id"] = request_id_value(request);
  // Measured after the action and any error handling, so it covers the whole request.
  result["elapsed_ms"] = elapsed_text(start);
  return result;
}

Record RequestHandler::handle_process_and_embed(const std::string& req_id, const Record& request) {
  const std::string file_text = required_text(request, "file_path");
  // A non-text category such as 1 becomes "1" and later gets "Unsupported category: 1".
  const std::string category = value_text(required(request, "category"));
  const fs::path outdir = outdir_of(request);
  const std::string shown = normalize_path_text(file_text);
  const fs::path file_path = shown;
  logger().debug("Processing: " + file_path.filename().string() + " (" + category + ")",
                 log::Fields{req_id, "process_and_embed", ""});
  // The three members above are read first, so a malformed request fails before any status line
  // appears.
  push_status(Record{{"status", "processing"}, {"file", shown}, {"category", category}});
  // Built after the processing line; its destructor runs when this function returns or throws,
  // before handle() finishes the reply.
  const IdleOnExit idle(*this);  // the idle line precedes the reply
  return do_process_and_embed(req_id, request, file_path, category, outdir);
}

Record RequestHandler::do_process_and_embed(const std::string& req_id, const Record& request,
                                            const fs::path& file_path, const std::string& category,
                                            const fs::path& outdir) {
  const std::optional<std::string> extension = optional_text(request, "extension");
  const std::optional<std::string> mime_type = optional_text(request, "mime_type");
  const Record* directory_id = member(request, "directory_id");
  const bool has_directory = directory_id_given(directory_id);
  // The folder id the cancellation tests use; one that converts to 0 is never tested, like 0 itself.
  auto directory_int = has_directory ? directory_id_to_int(*directory_id) : std::nullopt;
  // Compares only a present value: nullopt stays nullopt, and a present 0 becomes nullopt.
  if (directory_int == 0) directory_int.reset();

  Record record;
  std::string text;
  if (category == "document") {
    DocumentOptions options;
    options.ocr_mode = text_or(request, "ocr_mode", "off");
    options.ocr_lang = text_or(request, "ocr_lang", "eng");
    if (const Record* threshold = member(request, "ocr_threshold")) options.ocr_threshold = *threshold;
    const long long max_chars = integer_or(request, "max_chars", 1800);
    // Both 0 and negative values fail, and values above INT32_MAX too, so the int cast below
    // cannot overflow.
    if (max_chars < 1 || max_chars > INT32_MAX) {
      throw ValueError(
          fmt::format("Invalid max_chars: {} (must be a whole number of at least 1)", max_chars));
    }
    options.max_chars = static_cast<int>(max_chars);
    const long long overlap = integer_or(request, "word_overlap", 10);
    // word_overlap is only clamped into int range, not checked: 5e9 becomes INT32_MAX and
    // negatives pass through.
    options.word_overlap = static_cast<int>(std::clamp<long long>(overlap, INT32_MIN, INT32_MAX));
    options.extension = extension;
    options.mime_type = mime_type;
    set_cancel_checks(options, cancellations_, req_id, has_directory, directory_int);
    try {
      // Only OCRCancelledError is turned into a cancelled reply here; any other extraction failure
      // reaches handle()'s error reply.
      record = DocumentExtractor().extract(file_path, options);
    } catch (const OCRCancelledError&) {
      logger().debug("OCR cancelled for req " + req_id + ", skipping DB write.");
      return cancelled_reply(req_id);
    }
  } else if (category == "image") {
    ImageOptions options;
    options.quality = text_or(request, "quality", "medium");
    options.model_registry = &model_registry_;
    options.extension = extension;
    options.mime_type = mime_type;
    set_cancel_checks(options, cancellations_, req_id, has_directory, directory_int);
    try {
      record = ImageExtractor().extract(file_path, options);
    } catch (const CancelledError&) {
      logger().debug("Image cancelled for req " + req_id + ", skipping DB write.");
      return cancelled_reply(req_id);
    }
  } else if (category == "presentation") {
    // Presentation and spreadsheet extraction get no cancel checks; cancellation is only tested
    // after encoding.
    record = presentation::build_record(file_path, text_or(request, "level", "medium"), true, extension);
  } else if (category == "spreadsheet") {
    record = spreadsheet::build_record(file_path, true, extension);
  } else {
    return error_reply(req_id, "Unsupported category: " + category);
  }

  // Reached only for the four known categories, since any other returned above.
  const std::shared_ptr<TextEmbedder> embedder = model_registry_.get_embedder();
  const bool normalize = truthy(member(request, "normalize"), true);
  if (category == "document") {
    text = build_doc_text(record, 4000);
  } else if (category == "image") {
    const auto summary = record.find("summary");
    // A missing or non-text summary leaves `text` empty, which gives the "No text to embed" error.
    if (summary != record.end() && summary->is_string()) text = summary->get<std::string>();
  } else if (category == "presentation") {
    text = presentation_text(record);
  } else if (category == "spreadsheet") {
    text = spreadsheet_text(record);
  }
  // Nothing is encoded or stored for an empty text, and the reply has success false.
  if (text.empty()) return error_reply(req_id, "No text to embed");

  // The text is shortened again before tokenising; the stored preview below uses the uncut text.
  const std::vector<float> vector = embedder->encode(cut_for_embedding(text), normalize);

  // Tested after encoding, so a folder cancelled during the encode still stores nothing. The
  // folder test comes first, so a request cancelled both ways replies "directory_cancelled".
  if (has_directory && directory_int && cancellations_.is_directory_cancelled(*directory_int)) {
    logger().debug("Directory " + directory_id_text(*directory_id) + " cancelled, skipping DB write");
    Record r = reply(req_id, true);
    r["skipped"] = true;
    r["reason"] = "directory_cancelled";
    return r;
  }
  // A request cancelled after its extraction stores nothing either: its sender no longer waits for
  // this reply and sends the file again.
  if (cancellations_.is_request_cancelled(req_id)) {
    logger().debug("Request " + req_id + " cancelled, skipping DB write");
    return cancelled_reply(req_id);
  }

  // Record members that are absent or not text fall back, e.g. no `fullPath` stores the request's
  // normalised path.
  const auto text_member = [&](const char* key, const std::string& fallback) {
    const auto it = record.find(key);
    return (it != record.end() && it->is_string()) ? it->get<std::string>() : fallback;
  };
  // The store's writer commits this row together with the rows of other files finished meanwhile;
  // the reply waits for that commit.
  const std::int64_t item_id =
      store_writers_.get(outdir / "embeddings.db")
          ->upsert(StoreUpsert{
              text_member("fullPath", file_path.string()),
              text_member("name", file_path.filename().string()),
              common::cp_prefix(text, 500),
              text_member("modifiedAt", ""),
              vector,
              directory_id == nullptr ? nlohmann::json() : nlohmann::json(*directory_id),
              nullptr,
          });
  // Done after the upsert returns, so the next query for this folder does not reuse an index built
  // before the new row.
  index_cache_.invalidate(outdir);

  Record r = reply(req_id, true);
  r["item_id"] = item_id;
  r["embedding_dim"] = embedder->dimension();
  r["record"] = std::move(record);
  return r;
}

Record RequestHandler::handle_query(const std::string& req_id, const Record& request) {
  const fs::path outdir = outdir_of(request);
  const std::string query = required_text(request, "query");
  // The default is 20; a whole float such as 5.0 is accepted and 5.5 turns into an error reply.
  const long long count = integer_or(request, "topK", 20);
  const std::string engine = text_or(request, "engine", "auto");
  const bool normalize = truthy(member(request, "normalize"), true);

  push_status(Record{{"status", "searching"}, {"query", query}});
  const IdleOnExit idle(*this);

  const std::shared_ptr<TextEmbedder> embedder = model_registry_.get_embedder();
  // The query is shortened and encoded like the embedded texts; the same `normalize` flag also
  // picks the cached index.
  const std::vector<float> query_vector = embedder->encode(cut_for_embedding(query), normalize);
  const std::shared_ptr<VectorSearch> search = index_cache_.get(outdir, engine, normalize);
  // Negative counts become 0 and huge ones INT32_MAX.
  const int top_k = static_cast<int>(std::clamp<long long>(count, 0, INT32_MAX));
  const auto pairs = search->search(query_vector, top_k);

  std::vector<std::int64_t> ids;
  ids.reserve(pairs.size());
  for (const auto& [id, score] : pairs) ids.push_back(id);
  // A separate store is opened for reading; ids the store no longer has are simply missing from
  // `items`.
  SQLiteStore store(outdir / "embeddings.db");
  std::vector<Record> items = store.get_items_by_ids(ids);
  // Rows may come back in another order than the search pairs, so each gets its score back by id
  // and is sorted here.
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A row without an integer id, or one not found among the pairs, scores 0.
    double score = 0.0;
    const auto it = items[i].find("id");
    if (it != items[i].end() && it->is_number_integer()) {
      const auto id = it->get<std::int64_t>();
      for (const auto& [pid, s] : pairs) {
        if (pid == id) {
          score = s;
          break;
        }
      }
    }
    items[i]["score"] = score;
    order.emplace_back(score, i);
  }
  // Highest first; equal scores keep the store's order. NaN sorts last.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return a.first > b.first;
  });
  Record results = Record::array();
  for (const auto& [score, index] : order) results.push_back(std::move(items[index]));

  Record r = reply(req_id, true);
  r["engineUsed"] = search->get_engine_used();
  r["results"] = std::move(results);
  return r;
}

Record RequestHandler::handle_health(const std::string& req_id) {
  Record r = reply(req_id, true);
  r["status"] = "healthy";
  r["pid"] = ::getpid();
  // The roles "embedding" and "vision" are reported under the keys text_embedder and image_model.
  r["models_loaded"] = Record{{"text_embedder", model_registry_.is_loaded("embedding")},
                              {"image_model", model_registry_.is_loaded("vision")}};
  r["ocr_available"] = is_tesseract_available();
  return r;
}

Record RequestHandler::handle_clear_cache(const std::string& req_id) {
  // Only the model registry and index cache are cleared; the store writers are kept.
  model_registry_.clear();
  index_cache_.clear();
  Record r = reply(req_id, true);
  r["message"] = "Caches cleared";
  return r;
}

Record RequestHandler::handle_cancel_directory(const std::string& req_id, const Record& request) {
  const Record* value = member(request, "directory_id");
  // Absent or not given: "Missing"; given but not convertible to an integer: "Invalid" with the
  // value's text.
  if (!directory_id_given(value)) return error_reply(req_id, "Missing directory_id");
  const auto id = directory_id_to_int(*value);
  if (!id) return error_reply(req_id, "Invalid directory_id: " + value_text(*value));
  // A folder id of 0 can be marked, but process_and_embed never tests folder 0.
  const int count = cancellations_.mark_directory(*id);
  Record r = reply(req_id, true);
  r["cancelled"] = true;
  r["cancelled_count"] = count;
  r["message"] =
      fmt::format("Directory {} cancellation activated. Processing and DB writes will be skipped.", *id);
  return r;
}

Record RequestHandler::handle_cancel_request(const std::string& req_id, const Record& request) {
  const Record* target = member(request, "target_req_id");
  // Absent, null and an empty text count as missing; a number is accepted.
  if (target == nullptr || target->is_null() ||
      (target->is_string() && target->get_ref<const std::string&>().empty())) {
    return error_reply(req_id, "Missing target_req_id");
  }
  const std::string target_id = value_text(*target);
  // The id is marked in its text form, so 7 is marked as "7", while the reply echoes the raw
  // value.
  cancellations_.mark_request(target_id);
  Record r = reply(req_id, true);
  r["cancelled_req_id"] = *target;
  return r;
}

}  // namespace corvane
