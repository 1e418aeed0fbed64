#include "cli/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <optional>

#include "store/store.h"

namespace tv::cli {

namespace {

// Two arenas serve a daemon whose threads mostly wait. glibc would otherwise
// give each thread that allocates an arena of its own, up to eight per core,
// and keep what is freed there.
constexpr int kMallocArenas = 2;

bool InEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

void TuneMalloc() {
  if (!InEnvironment("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kMallocArenas);
}

void TrimHeap() { ::malloc_trim(0); }

void GiveBackFreedMemory(const base::Context& ctx, store::Store& projects, base::Duration quiet,
                         const std::function<void()>& trim) {
  std::optional<store::Subscription> sub;
  while (!ctx.Done()) {
    // A subscriber that fell behind is closed by the store: take a new one.
    if (!sub || sub->events->closed()) {
      if (sub) sub->cancel();
      sub = projects.Subscribe();
    }
    if (!sub->events->Pop(ctx)) continue;
    // The changes that follow until the store is quiet are one burst; a
    // queue closed meanwhile ends it too.
    while (sub->events->PopFor(ctx, quiet)) {
    }
    if (!ctx.Done()) trim();
  }
  if (sub) sub->cancel();
}

}  // namespace tv::cli
