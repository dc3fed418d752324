// Stop latency and memory of radar instances, through the module's own
// operations against a loopback radar that accepts and stays silent:
//   1. stop of an idle instance: time from pathfinder_sensor_stop to the
//      loop's return, many samples, percentiles;
//   2. memory per idle instance (connected, looping): heap in use and RSS;
//   3. memory per live track: heap in use per track in a track table.
//
//   idle-instances [SAMPLES] [INSTANCES] [TRACKS]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pathfinder.h"
#include "quar/quar.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts every connection and keeps it open without sending.
class SilentRadar {
public:
  // Binds to port 0, so the system picks a free port, which getsockname then reports. The thread
  // starts last, when the descriptor and port are already set.
  SilentRadar()
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0)
          return;
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeping the descriptor holds the connection open, so the instance sees no end of stream.
        // Descriptors pile up here until the destructor runs.
        clients_.push_back(c);
      }
    });
  }
  ~SilentRadar()
  {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes the blocked accept, whose failure ends the thread. Joining comes
    // before the loop over the clients because the thread appends to that list.
    thread_.join();
    for (int c : clients_)
      ::close(c);
  }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

// One radar instance with the thread that runs its loop. The thread keeps this object's address,
// so the object must stay in place until the loop is joined.
struct Instance {
  quar_category *attributes = nullptr;
  void *sensor = nullptr;
  std::thread loop;
  std::atomic<long> ticks{0};
};

int on_tick(int, void *data)
{
  // Relaxed order is enough, because the count publishes no other data.
  static_cast<Instance *>(data)->ticks.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Builds the attributes, initialises the sensor and starts its loop on a new thread. After false
// no thread is running; both callers then end the process.
bool start(Instance &instance, int port)
{
  instance.attributes = quar_category_new("radar", "bench", 0);
  quar_variable_append(instance.attributes, quar_variable_new("DEVIP", "127.0.0.1", "bench"));
  quar_variable_append(instance.attributes, quar_variable_new("HTTP_PORT", std::to_string(port).c_str(), "bench"));
  if (pathfinder_sensor_init(instance.attributes, "radar", &instance.sensor) != 0)
    return false;
  instance.loop = std::thread([&instance] { pathfinder_sensor_loop(instance.sensor, on_tick, &instance); });
  return true;
}

void wait_ticking(Instance &instance)
{
  // Two ticks show that the loop has come round again after its first callback. There is no time
  // limit, so the loop must be running and ticking.
  while (instance.ticks.load() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The loop uses the sensor until it returns, so the order is stop, join, destroy. The attributes
// the sensor was initialised from go last.
void finish(Instance &instance)
{
  pathfinder_sensor_stop(instance.sensor);
  instance.loop.join();
  pathfinder_sensor_destroy(instance.sensor);
  quar_category_destroy(instance.attributes);
}

// Bytes in allocated blocks as glibc counts them for the whole process, so just the difference of
// two readings is of use.
long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

long rss_bytes()
{
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f) {
    // The first two fields are total and resident size in pages. The first is read to reach the
    // second; a failed read gives 0.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

double percentile(std::vector<double> values, double p)
{
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char **argv)
{
  int samples = argc > 1 ? std::atoi(argv[1]) : 400;
  int instances = argc > 2 ? std::atoi(argv[2]) : 200;
  int tracks = argc > 3 ? std::atoi(argv[3]) : 100000;
  SilentRadar radar;

  // 1. Stop latency: 16 workers, each starting an instance, letting it idle
  //    for a random time, stopping it and timing the loop's return.
  std::vector<double> latencies;
  std::mutex latencies_mutex;
  std::vector<std::thread> workers;
  std::atomic<int> left{samples};
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&, w] {
      // Fixed seeds give each worker the same sequence of idle times in every run, though how many
      // it uses depends on scheduling.
      std::mt19937 random(static_cast<unsigned>(w + 1));
      std::uniform_int_distribution<int> idle_ms(0, 250);
      // Each worker claims a sample before taking it. From 400 the calls return 400 down to 1 for
      // the samples, and then each worker gets one value of 0 or less and stops.
      while (left.fetch_sub(1) > 0) {
        Instance instance;
        if (!start(instance, radar.port()))
          std::exit(1);
        wait_ticking(instance);
        // The varying pause makes the stop fall at different points of the loop's round.
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms(random)));
        auto t0 = Clock::now();
        // The steps of finish are written out here so that the clock stops after the join and
        // leaves out the destruction.
        pathfinder_sensor_stop(instance.sensor);
        instance.loop.join();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        pathfinder_sensor_destroy(instance.sensor);
        quar_category_destroy(instance.attributes);
        std::lock_guard<std::mutex> lock(latencies_mutex);
        latencies.push_back(ms);
      }
    });
  }
  // After these joins the latencies can be read without the lock.
  for (std::thread &t : workers)
    t.join();
  std::printf("stop of an idle instance: %zu samples, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", latencies.size(),
              percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));

  // 2. Idle instances: connected and looping.
  long heap0 = heap_in_use(), rss0 = rss_bytes(), blocks0 = quar_memory_live_count();
  // Made at full size once, since an Instance holds an atomic and cannot be moved. The first
  // readings precede it, so the objects themselves count in the heap per instance.
  std::vector<Instance> idle(static_cast<size_t>(instances));
  for (Instance &instance : idle)
    if (!start(instance, radar.port()))
      return 1;
  // Waits until each instance is looping, so that the second readings do not catch one still
  // starting.
  for (Instance &instance : idle)
    wait_ticking(instance);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read while the instances are still alive; finish below releases what is being measured.
  long heap1 = heap_in_use(), rss1 = rss_bytes(), blocks1 = quar_memory_live_count();
  std::printf("idle instance: %d instances, heap %.0f B each, host blocks %.1f each, RSS %.0f B each "
              "(RSS includes the touched part of each thread's stack)\n",
              instances, double(heap1 - heap0) / instances, double(blocks1 - blocks0) / instances,
              double(rss1 - rss0) / instances);
  for (Instance &instance : idle)
    finish(instance);

  // 3. Live tracks: one table holding `tracks` tracks.
  quar_category *attributes = quar_category_new("radar", "bench", 0);
  quar_variable_append(attributes, quar_variable_new("DEVIP", "127.0.0.1", "bench"));
  quar_variable_append(attributes, quar_variable_new("HTTP_PORT", "1", "bench"));
  void *sensor = nullptr;
  if (pathfinder_sensor_init(attributes, "radar", &sensor) != 0)
    return 1;
  // No loop is started for this sensor; its table is filled directly. The readings that follow
  // come after the init, so the sensor's own memory is left out.
  auto *table = static_cast<pathfinder_sensor *>(sensor)->tracks;
  long heap2 = heap_in_use(), blocks2 = quar_memory_live_count();
  nmea_RATTM_message report{};
  report.status = 'T';
  for (int i = 0; i < tracks; ++i) {
    // Numbers run from 1 to the track count without repeats, so no update meets a number used
    // before.
    report.track_id = i + 1;
    pathfinder_track *track = pathfinder_track_update(table, &report);
    // Gives back one reference to the returned track, so that this loop keeps no hold on it.
    if (track)
      __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
  }
  // The difference includes what the table itself gained while filling. A growth of 20,000,000
  // bytes over 100,000 tracks would print as 200 B each.
  long heap3 = heap_in_use(), blocks3 = quar_memory_live_count();
  std::printf("live track: %d tracks, heap %.0f B each, host blocks %.2f each\n", tracks,
              double(heap3 - heap2) / tracks, double(blocks3 - blocks2) / tracks);
  pathfinder_sensor_destroy(sensor);
  quar_category_destroy(attributes);
  return 0;
}
