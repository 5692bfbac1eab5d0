/*
 * Adds refs to a bucket and, once the batch number passes the limit (the 33rd row), copies the
 * rows in order into a single one.
 */
#include "mirror/store.h"

namespace tve::mirror {

Result<void> addIndexRefs(Store& store, std::uint32_t bucket, std::string_view refs) {
  auto batch = store.addIndexRow(bucket, refs);
  if (!batch) return std::unexpected(batch.error());
  if (*batch <= maxIndexRowsPerBucket) return {};
  std::string joined;
  if (auto r = store.indexRows(bucket, [&](std::string_view rowRefs) { joined.append(rowRefs); }); !r) return r;
  return store.replaceIndexRows(bucket, joined);
}

}  // namespace tve::mirror
