// TNestingGuard: one level of a walk into nested values. Scope-bound, one per level; the
// caller keeps the depth (a context's field, a thread-local) and names the limit, which is a
// named constant beside the walk that needs it.
#pragma once

namespace pvbase {

class TNestingGuard {
 public:
  // Enters when depth is below limit (depth counts this level until the guard goes); past it,
  // enters nothing and leaves depth as it is.
  TNestingGuard(int& depth, int limit) : fDepth(depth), fEntered(depth < limit) {
    if (fEntered) ++fDepth;
  }
  ~TNestingGuard() {
    if (fEntered) --fDepth;
  }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

  bool Entered() const { return fEntered; }

 private:
  int& fDepth;
  const bool fEntered;
};

}  // namespace pvbase
