#pragma once
// Files that the document service left pending (a request it never received, one that timed out,
// one in flight when it died) are sent again once a service answers, in the same run: each goes
// back through the admission gate, whose rules still apply; the processor still sends a file that
// was in flight at a death alone. Any thread.

#include <cstddef>
#include <memory>

namespace mf {

class Gate;
class Processor;
class UnifiedServerClient;

// Offers every file the processor left pending to the gate again (files gone from disk are left
// to their removal). Gives the number queued.
std::size_t resend_left_pending(Processor& processor, Gate& gate);

// Has `client` run resend_left_pending each time a newly started service is ready, and has the
// processor offer a file left pending after that at once (its request was under way while the new
// service got ready). The processor and gate are held weakly: once either is gone nothing is sent.
// Call before the workers start.
void resend_when_service_ready(UnifiedServerClient& client, std::weak_ptr<Processor> processor,
                               std::weak_ptr<Gate> gate);

}  // namespace mf
