// Several connections that COPY batches at once, driven by one thread
// without blocking, and that commit strictly in batch order: each batch's
// transaction moves its source's position from the batch's first entry to
// the one after its last, so a commit can only follow its predecessor's.
// Private to libquar.
#ifndef QUAR_HOST_STORE_COPY_PIPELINE_H
#define QUAR_HOST_STORE_COPY_PIPELINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/pg_session.h"
#include "store/row_format.h"

namespace quar_store {

struct PipelineBatch {
  const RowFormat *format = nullptr;  // the table the rows go to
  std::string rows;      // COPY text
  int64_t source_id = 0;
  uint64_t start_seq = 0;  // the source's next_seq before the batch
  std::string end_file_id;
  uint64_t end_offset = 0, end_seq = 0;
  uint64_t events = 0, skipped = 0;
};

class CopyPipeline {
public:
  explicit CopyPipeline(int stop_fd);
  ~CopyPipeline();
  CopyPipeline(const CopyPipeline &) = delete;
  CopyPipeline &operator=(const CopyPipeline &) = delete;

  // Opens `lanes` connections; false with error().
  bool connect(const std::string &conninfo, size_t lanes);
  void close();
  bool open() const { return !lanes_.empty(); }

  bool can_take() const;  // a lane is free
  // When (steady clock, ms) the oldest batch in flight was submitted; 0 when none.
  long long oldest_in_flight_ms() const;
  // The server sessions of the open connections.
  std::vector<PgBackend> backends() const;
  bool idle() const;      // nothing in flight
  void submit(PipelineBatch batch);

  enum class Step { ok, failed, stopped };
  // Moves the lanes on for up to timeout_ms (returns early when a batch
  // commits); committed batches are appended to done, in order.
  Step step(int timeout_ms, std::vector<PipelineBatch> &done);

  const std::string &error() const { return error_; }
  const std::string &sqlstate() const { return sqlstate_; }
  bool lost() const { return lost_; }  // the failure was a connection's

private:
  struct Lane;
  // What a lane's step did: it can go on at once, it waits for the server
  // (or its turn), or it failed (error_ says why).
  enum class Move { on, wait, failed };
  bool advance(Lane &lane, std::vector<PipelineBatch> &done, bool &moved);
  Move await_copy_start(Lane &lane);
  Move send_rows(Lane &lane);
  Move await_copy_end(Lane &lane);
  Move send_commit(Lane &lane);
  Move await_commit(Lane &lane, std::vector<PipelineBatch> &done, bool &moved);
  Move lost_on(Lane &lane);                   // fail_from with no result
  Move refused_by(Lane &lane, PGresult *r);   // fail_from, and r cleared
  bool fail_from(Lane &lane, const PGresult *r);

  int stop_fd_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  uint64_t next_ticket_ = 0;    // given to the next submitted batch
  uint64_t commit_ticket_ = 0;  // the batch whose commit is next
  std::string error_, sqlstate_;
  bool lost_ = false;
};

} // namespace quar_store

#endif // QUAR_HOST_STORE_COPY_PIPELINE_H
