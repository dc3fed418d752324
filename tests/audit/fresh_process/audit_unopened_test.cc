// A process that never opens the audit log: pushes reach the capture, and
// no writer thread is ever started. Its own program, so that no other test
// has touched the log before.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "threads.h"
#include "quar/audit.h"
#include "quar/refobj.h"

namespace {

using quartest::thread_count;

void capture(void *data, quar_auditentry *entry)
{
  static_cast<std::vector<std::string> *>(data)->emplace_back(quar_auditentry_id(entry));
}

TEST(AuditLogNeverOpened, PushesReachTheCaptureWithoutAWriterThread)
{
  quartest::LiveCounts counts;
  const size_t threads_before = thread_count();
  std::vector<std::string> seen;
  quar_auditlog_set_capture(capture, &seen);
  for (const char *id : {"one", "two", "three"}) {
    quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, id, timeval{0, 0});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(quar_auditlog_push(e), 0) << "id: " << id;
    EXPECT_EQ(quar_refo_count(e), 1) << "nothing keeps a reference without a writer; id: " << id;
    __refo_ref(e, -1, "", QUAR_LOCATION);
  }
  quar_auditlog_flush();
  quar_auditlog_set_capture(nullptr, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(quar_auditlog_pushed_count(), 3u);
  EXPECT_EQ(quar_auditlog_written_count(), 0u);
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_NO_LEAKS(counts);
}

} // namespace
