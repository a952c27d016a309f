#pragma once
// Files left pending by a failure of the machine rather than of the file (a request the service
// never received, one that timed out, one in flight when it died, a full disk or a busy store on
// either side) are sent again in the same run: at once when a new service is ready, and otherwise
// by the resender, with a pause that grows from seconds to a few minutes, and at once when the data
// disk has room again after it was nearly full. While the disk stays full only a few files are
// tried per round; once one gets through, all the others follow. Each file goes back through the
// admission gate, whose rules still apply; the processor still sends a file that was in flight at
// a death alone, and never sends again a file whose request may still be answered. A late reply's
// path comes back as a removal, which always passes the gate (the processor settles the reply and
// handles the path as it is then). Any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

namespace mf {

class Gate;
class Processor;
class UnifiedServerClient;

// Offers every file the processor left pending to the gate again (files gone from disk are left
// to their removal), as a new service is ready. Gives the number queued.
std::size_t resend_left_pending(Processor& processor, Gate& gate);

// The same for a retry while the service runs: at most `at_most` files (0 queues only the paths
// whose late replies came). Gives the number queued.
std::size_t resend_waiting(Processor& processor, Gate& gate, std::size_t at_most);

// Less free space than this on the data disk counts as a full disk.
inline constexpr std::uint64_t kDataDiskFloor = 1024 * 1024;

// Whether the file system of the data directory `data_dir`, or that of its Embeddings folder, has
// less than `floor` bytes free for this program (a folder that cannot be read counts as not full).
bool data_disk_nearly_full(const std::filesystem::path& data_dir, std::uint64_t floor = kDataDiskFloor);

// The resender's rhythm (tests shorten it).
struct ResendTiming {
  std::chrono::milliseconds first{2000};                       // the first pause
  std::chrono::milliseconds longest{std::chrono::minutes(3)};  // the pause doubles up to this
  std::chrono::milliseconds tick{1000};                        // how often it looks
  std::uint64_t free_floor = kDataDiskFloor;  // less free space on the data disk counts as full
  std::size_t probe = 4;                      // files tried per round while the disk is full
};

// Sends the processor's waiting files again while the program runs (see above), on a thread of its
// own ("resender") that it starts when made and ends when destroyed (joined, unless the last holder
// of the processor lets it go on that very thread). Holds the processor and the gate weakly.
class Resender {
 public:
  Resender(std::weak_ptr<Processor> processor, std::weak_ptr<Gate> gate, ResendTiming timing = {});
  ~Resender();
  Resender(const Resender&) = delete;
  Resender& operator=(const Resender&) = delete;

  // A new service is ready (its files were just sent again): the pause starts from `first` again.
  void service_ready();

 private:
  struct State;
  // The thread's body; owns a share of the state, so that it may outlive the Resender.
  static void loop(const std::shared_ptr<State>& state);
  // One look, without the state's mutex held.
  static void tick(State& state, Processor& processor, Gate& gate);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Has `client` run resend_left_pending each time a newly started service is ready, has the
// processor offer a file left pending after that at once (its request was under way while the new
// service got ready), and starts a Resender for the rest (kept by the client's hook for the
// client's life). The processor and gate are held weakly: once either is gone nothing is sent.
// Call before the workers start.
void resend_when_service_ready(UnifiedServerClient& client, std::weak_ptr<Processor> processor,
                               std::weak_ptr<Gate> gate, ResendTiming timing = {});

}  // namespace mf
