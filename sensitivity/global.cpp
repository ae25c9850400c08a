/*
 * Estimates how strongly each input drives each output of a model, by Sobol indices or Morris
 * screening. Both analyses lay out all their input points first, run them through evaluate, keep
 * the rows in which every point succeeded, and compute statistics from those rows. The bootstrap
 * then repeats the same statistics on rows drawn with replacement. Points and replicates are
 * shared out by parallel_for, and each writes only to its own slot, so the order in which threads
 * finish does not affect the numbers.
 */
#include "sensitivity/global.hpp"

#include <algorithm>
#include <atomic>
#include <boost/random/sobol.hpp>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

namespace cb::sensitivity {

namespace {

// SplitMix64: a stream per replicate or trajectory, from the seed and its
// number, the same on every machine (the standard library's distributions
// are not).
class Stream {
 public:
  // The constructor drops one output, so the first value a caller sees is the stream's second.
  Stream(std::uint64_t seed, std::uint64_t number)
      : state_(seed * 0x9e3779b97f4a7c15ULL ^ (number + 0x632be59bd9b4e019ULL)) {
    next();
  }
  std::uint64_t next() {
    // The state only advances by an odd constant, which takes it through all 64-bit values before
    // it repeats; the mixing below works on a copy.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), without bias (Lemire's multiply and reject).
  std::uint64_t below(std::uint64_t n) {
    // The high half of the 128-bit product is the result and the low half tells whether the draw
    // must be rejected. For n = 6, 2^64 mod 6 is 4, so low halves 0 to 3 are drawn again; for a
    // power of two the threshold is 0 and nothing is rejected.
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) {
      const std::uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(next()) * n;
        low = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

 private:
  std::uint64_t state_;
};

// The q-quantile of sorted values, linear between neighbours.
double quantile(const std::vector<double>& sorted, double q) {
  // Needs at least one value, or size() - 1 wraps around. With 1000 values and q = 0.025 the
  // position is 24.975, which is 97.5% of the way from sorted[24] to sorted[25].
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(at));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (at - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

Interval interval_of(std::vector<double> values) {
  // Replicates without an index arrive as NaN. They must go before the sort, because NaN has no
  // place in its ordering; if nothing is left, both ends are NaN.
  std::erase_if(values, [](double x) { return !std::isfinite(x); });
  if (values.empty()) return {std::nan(""), std::nan("")};
  std::sort(values.begin(), values.end());
  return {quantile(values, 0.025), quantile(values, 0.975)};
}

// Evaluates every point of a design on all threads: `inputs` holds k per
// point, `out` gets m per point and `ok` whether the model had a value.
void evaluate(const std::vector<double>& inputs, std::size_t k, std::size_t m, const Model& model,
              const GlobalOptions& options, std::vector<double>& out, std::vector<char>& ok) {
  const std::uint64_t points = inputs.size() / k;
  out.assign(points * m, 0.0);
  // One char per point rather than vector<bool>, whose packed bits could not be written by several
  // threads at once.
  ok.assign(points, 0);
  parallel_for(
      points, options.jobs, options.stop,
      [&](std::uint64_t p) {
        double* y = out.data() + p * m;
        bool good = model(inputs.data() + p * k, y);
        // One non-finite output fails the whole point, for all m outputs.
        for (std::size_t o = 0; o < m; ++o)
          good = good && std::isfinite(y[o]);
        ok[p] = good ? 1 : 0;
      },
      [&](std::uint64_t done) {
        if (options.progress) options.progress(done, points);
      });
}

// Runs `replicates` of a statistic on all threads, each from its own
// stream, and returns the values [replicate][statistic].
std::vector<std::vector<double>> bootstrap(
    int replicates, const GlobalOptions& options,
    const std::function<std::vector<double>(Stream&)>& statistic) {
  std::vector<std::vector<double>> out(static_cast<std::size_t>(replicates));
  parallel_for(static_cast<std::uint64_t>(replicates), options.jobs, options.stop,
               [&](std::uint64_t b) {
                 // Morris trajectories number their streams from 0, so the offset keeps the
                 // replicates' streams apart from them.
                 Stream stream(options.seed, 0x5bd1e995ULL + b);
                 out[b] = statistic(stream);
               });
  return out;
}

}  // namespace

double factor_value(const Factor& f, double u) {
  // Interpolates the logarithms, so both ends must be positive. From 1 to 100, u = 0.5 gives 10,
  // where the linear form gives 50.5.
  if (f.log) return std::exp(std::log(f.low) + u * (std::log(f.high) - std::log(f.low)));
  return f.low + u * (f.high - f.low);
}

void parallel_for(std::uint64_t count, unsigned jobs, StopToken stop_token,
                  const std::function<void(std::uint64_t)>& f,
                  const std::function<void(std::uint64_t done)>& progress) {
  // Indices are handed out in blocks of 64, and the stop is polled once per block. A count of 150
  // gives blocks of 64, 64 and 22.
  constexpr std::uint64_t kChunk = 64;
  std::atomic<std::uint64_t> next{0}, done{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&](bool report) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        // The atomic add gives each block to exactly one thread, so no index runs twice.
        const std::uint64_t first = next.fetch_add(kChunk);
        if (first >= count) break;
        stop_token.poll();
        const std::uint64_t last = std::min(count, first + kChunk);
        for (std::uint64_t i = first; i < last; ++i)
          f(i);
        // fetch_add returns the old total, so this thread's block is added again. Only the calling
        // thread reports, so the last figure may be below count when another thread finishes last.
        const std::uint64_t now = done.fetch_add(last - first) + (last - first);
        if (report && progress) progress(now);
      }
    } catch (...) {
      // An exception leaving a std::thread would end the process, so it is stored here and the
      // first one wins. The other threads finish their current block and then see the flag.
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> threads;
  // No more threads than blocks, and jobs = 0 counts as 1. The calling thread is one of them,
  // hence the loop from 1.
  const std::uint64_t wanted =
      std::min<std::uint64_t>(std::max(1u, jobs), (count + kChunk - 1) / kChunk);
  for (std::uint64_t t = 1; t < wanted; ++t) {
    try {
      threads.emplace_back(work, false);
    } catch (const std::system_error&) {
      break;  // the threads that started do the work
    }
  }
  work(true);
  // All threads must be joined before the return, since they use this function's locals by
  // reference, and before `failure` is read without the lock.
  for (std::thread& thread : threads)
    thread.join();
  if (failure) std::rethrow_exception(failure);
}

// ------------------------------------------------------------ Sobol

SobolResult sobol_indices(const std::vector<Factor>& factors, int outputs, const Model& model,
                          const GlobalOptions& options) {
  const std::size_t k = factors.size(), m = static_cast<std::size_t>(outputs);
  // With k = 3 and N = 8192 this makes 16384 rows of 8 points, 131072 evaluations.
  const std::uint64_t n = 2 * options.samples;
  const std::size_t per_row = 2 * k + 2;  // A, B, AB_1..AB_k, BA_1..BA_k

  // The design's inputs, row by row.
  boost::random::sobol sequence(static_cast<unsigned>(2 * k));
  // discard counts single coordinates, so 2k of them make one point.
  sequence.discard(2 * k);  // the origin
  std::vector<double> unit(2 * k);
  std::vector<double> inputs(n * per_row * k);
  for (std::uint64_t j = 0; j < n; ++j) {
    // One sequence point serves a whole row: its first k coordinates are A's and the last k are
    // B's. Each is a 64-bit integer scaled by 2^-64, so 2^63 becomes 0.5.
    for (double& u : unit)
      u = std::ldexp(static_cast<double>(sequence()), -64);
    double* row = inputs.data() + j * per_row * k;
    for (std::size_t point = 0; point < per_row; ++point) {
      for (std::size_t i = 0; i < k; ++i) {
        // For k = 3, point 2 is (b1, a2, a3) and point 5 is (a1, b2, b3). The range tests come
        // first because the unsigned differences would wrap for smaller points.
        const bool from_b = point == 1 || (point >= 2 && point < 2 + k && point - 2 == i) ||
                            (point >= 2 + k && point - 2 - k != i);
        row[point * k + i] = factor_value(factors[i], unit[from_b ? k + i : i]);
      }
    }
  }
  std::vector<double> y;
  std::vector<char> ok;
  evaluate(inputs, k, m, model, options, y, ok);

  SobolResult result;
  result.counts.evaluations = n * per_row;
  result.counts.rows = n;
  std::vector<std::uint64_t> rows;  // those with every point
  for (std::uint64_t j = 0; j < n; ++j) {
    bool all = true;
    for (std::size_t point = 0; point < per_row; ++point) {
      const bool good = ok[j * per_row + point] != 0;
      all = all && good;
      if (!good) ++result.counts.failed;
    }
    if (all) rows.push_back(j);
  }
  result.counts.rows_used = rows.size();
  // The row numbers are ascending, so the cut falls at the first one not below N. With N = 4 and
  // rows 0, 2, 3, 5, 7 it keeps 0, 2, 3: the usable rows among the first N, not the first N usable
  // ones.
  const std::vector<std::uint64_t> first_n(
      rows.begin(), std::lower_bound(rows.begin(), rows.end(), options.samples));
  result.counts.rows_used_at_n = first_n.size();

  auto at = [&](std::uint64_t j, std::size_t point, std::size_t o) {
    return y[(j * per_row + point) * m + o];
  };
  // Per row and output, what the estimators sum: the values about the
  // output's mean over every point and their squares (every point of the
  // design is a draw of the inputs, so all of them estimate V), and per
  // input the squared differences of the total and the first-order
  // estimators.
  const std::size_t width = 2 + 2 * k;
  // Taking the mean off before squaring keeps the variance accurate when the outputs are large
  // compared with their spread.
  std::vector<double> centre(m, 0.0);
  for (std::size_t o = 0; o < m; ++o) {
    double sum = 0.0;
    for (std::uint64_t j : rows)
      for (std::size_t point = 0; point < per_row; ++point)
        sum += at(j, point, o);
    centre[o] = rows.empty() ? 0.0 : sum / static_cast<double>(rows.size() * per_row);
  }
  // Formed once per row, so that a bootstrap replicate only has to add them up. Rows left out stay
  // zero and are not drawn.
  std::vector<double> terms(n * m * width, 0.0);
  for (std::uint64_t j : rows)
    for (std::size_t o = 0; o < m; ++o) {
      double* t = terms.data() + (j * m + o) * width;
      for (std::size_t point = 0; point < per_row; ++point) {
        const double d = at(j, point, o) - centre[o];
        t[0] += d;
        t[1] += d * d;
      }
      const double fa = at(j, 0, o), fb = at(j, 1, o);
      for (std::size_t i = 0; i < k; ++i) {
        const double fab = at(j, 2 + i, o), fba = at(j, 2 + k + i, o);
        // A and AB_i differ in input i alone, as do B and BA_i, so these differences measure all
        // that input i takes part in. The pairs on the next line share only input i, so theirs
        // measure what remains without its own effect.
        t[2 + i] = (fa - fab) * (fa - fab) + (fb - fba) * (fb - fba);
        t[2 + k + i] = (fb - fab) * (fb - fab) + (fa - fba) * (fa - fba);
      }
    }
  // Indices of every output from the rows drawn: per output [S1_1..S1_k,
  // ST_1..ST_k], and the variances.
  auto indices = [&](const auto& drawn, std::size_t count, std::vector<double>* v) {
    std::vector<double> out(m * 2 * k, std::nan(""));
    // Returns before any variance is stored, which is why the caller fills that vector afterwards.
    if (count < 2) return out;
    std::vector<double> sums(m * width, 0.0);
    for (std::size_t r = 0; r < count; ++r) {
      const double* t = terms.data() + drawn(r) * m * width;
      for (std::size_t e = 0; e < m * width; ++e)
        sums[e] += t[e];
    }
    const auto points = static_cast<double>(count * per_row);
    for (std::size_t o = 0; o < m; ++o) {
      const double* t = sums.data() + o * width;
      // The t[0] term corrects for the centre being the mean over all usable rows, not over the
      // rows drawn here.
      const double variance = (t[1] - t[0] * t[0] / points) / (points - 1.0);
      if (v) v->push_back(variance);
      // Written as a negation so that a NaN variance is skipped too; a constant output keeps NaN
      // indices.
      if (!(variance > 0.0)) continue;
      // Each row adds two squared differences, and each estimator halves its mean. With 100 rows
      // and variance 2 the scale is 800, so a total sum of 200 gives ST = 0.25 and a first-order
      // sum of 600 gives S1 = 0.25.
      const double scale = 4.0 * static_cast<double>(count) * variance;
      for (std::size_t i = 0; i < k; ++i) {
        out[o * 2 * k + i] = 1.0 - t[2 + k + i] / scale;
        out[o * 2 * k + k + i] = t[2 + i] / scale;
      }
    }
    return out;
  };

  const std::vector<double> all =
      indices([&](std::size_t r) { return rows[r]; }, rows.size(), &result.variance);
  const std::vector<double> at_n =
      indices([&](std::size_t r) { return first_n[r]; }, first_n.size(), nullptr);
  result.index.assign(m, std::vector<SobolIndex>(k));
  for (std::size_t o = 0; o < m; ++o)
    for (std::size_t i = 0; i < k; ++i) {
      SobolIndex& s = result.index[o][i];
      s.S1 = all[o * 2 * k + i];
      s.ST = all[o * 2 * k + k + i];
      s.S1_at_n = at_n[o * 2 * k + i];
      s.ST_at_n = at_n[o * 2 * k + k + i];
    }
  // Happens when fewer than two rows were usable.
  if (result.variance.size() < m) result.variance.assign(m, std::nan(""));

  // The bootstrap: every output's indices from one draw of rows.
  const std::size_t used = rows.size();
  // Whole rows are drawn, so the points that belong together stay together and every output sees
  // the same draw. With no usable rows nothing is drawn and the replicate is all NaN.
  const auto replicates = bootstrap(options.bootstrap, options, [&](Stream& stream) {
    std::vector<std::uint64_t> drawn(used);
    for (std::uint64_t& j : drawn)
      j = rows[stream.below(used)];
    return indices([&](std::size_t r) { return drawn[r]; }, used, nullptr);
  });
  for (std::size_t o = 0; o < m; ++o)
    for (std::size_t i = 0; i < k; ++i) {
      std::vector<double> s1, st;
      for (const std::vector<double>& r : replicates) {
        s1.push_back(r[o * 2 * k + i]);
        st.push_back(r[o * 2 * k + k + i]);
      }
      result.index[o][i].S1_ci95 = interval_of(s1);
      result.index[o][i].ST_ci95 = interval_of(st);
    }
  return result;
}

// ------------------------------------------------------------ Morris

MorrisResult morris_indices(const std::vector<Factor>& factors, int outputs, const Model& model,
                            const GlobalOptions& options) {
  const std::size_t k = factors.size(), m = static_cast<std::size_t>(outputs);
  const std::uint64_t r = 2 * options.samples;
  const int p = options.levels;
  // Equal to p/2 grid steps of 1/(p - 1); for p = 4 it is 2/3.
  const double delta = p / (2.0 * (p - 1));
  const std::size_t per_row = k + 1;

  // Each trajectory's points, and which input each step moves and how.
  std::vector<double> inputs(r * per_row * k);
  std::vector<std::size_t> moved(r * k);
  std::vector<double> step(r * k);  // +-delta
  for (std::uint64_t t = 0; t < r; ++t) {
    // Numbered by trajectory, so the first N are the same whatever the total. The order of the
    // draws below is part of the result for a given seed.
    Stream stream(options.seed, t);
    std::vector<double> x(k);
    std::vector<double> direction(k);
    for (std::size_t i = 0; i < k; ++i) {
      const bool up = stream.below(2) == 0;
      const auto level = static_cast<int>(stream.below(static_cast<std::uint64_t>(p / 2)));
      direction[i] = up ? 1.0 : -1.0;
      // The start leaves room for the one move. For p = 4, an input that goes up starts at 0 or
      // 1/3 and one that goes down at 2/3 or 1, so both stay within [0, 1].
      x[i] = static_cast<double>(up ? level : p / 2 + level) / (p - 1);
    }
    std::vector<std::size_t> order(k);
    for (std::size_t i = 0; i < k; ++i)
      order[i] = i;
    // Fisher-Yates shuffle, which makes all orders of the inputs equally likely.
    for (std::size_t i = k; i > 1; --i)
      std::swap(order[i - 1], order[stream.below(i)]);
    double* row = inputs.data() + t * per_row * k;
    for (std::size_t point = 0; point < per_row; ++point) {
      if (point > 0) {
        const std::size_t i = order[point - 1];
        // Exactly a grid level: (level +- (p/2)) / (p - 1).
        const double level = std::round(x[i] * (p - 1)) + direction[i] * (p / 2);
        // x carries the move on to the following points. For p = 4, going up from 1/3 gives (1 +
        // 2) / 3 = 1.
        x[i] = level / (p - 1);
        moved[t * k + point - 1] = i;
        step[t * k + point - 1] = direction[i] * delta;
      }
      for (std::size_t i = 0; i < k; ++i)
        row[point * k + i] = factor_value(factors[i], x[i]);
    }
  }
  std::vector<double> y;
  std::vector<char> ok;
  evaluate(inputs, k, m, model, options, y, ok);

  MorrisResult result;
  result.counts.evaluations = r * per_row;
  result.counts.rows = r;
  std::vector<std::uint64_t> rows;
  for (std::uint64_t t = 0; t < r; ++t) {
    bool all = true;
    for (std::size_t point = 0; point < per_row; ++point) {
      const bool good = ok[t * per_row + point] != 0;
      all = all && good;
      if (!good) ++result.counts.failed;
    }
    if (all) rows.push_back(t);
  }
  result.counts.rows_used = rows.size();
  const std::vector<std::uint64_t> first_n(
      rows.begin(), std::lower_bound(rows.begin(), rows.end(), options.samples));
  result.counts.rows_used_at_n = first_n.size();

  // Elementary effects [trajectory][output][input].
  std::vector<double> effects(r * m * k, 0.0);
  for (std::uint64_t t : rows)
    for (std::size_t s = 0; s < k; ++s) {
      // Step s lies between points s and s + 1. Storing by input rather than by step undoes the
      // random order.
      const std::size_t i = moved[t * k + s];
      for (std::size_t o = 0; o < m; ++o) {
        const double before = y[(t * per_row + s) * m + o];
        const double after = y[(t * per_row + s + 1) * m + o];
        // The step is signed, so a downward move gives the same sign as an upward one: from 5 to 3
        // over -2/3 is +3.
        effects[(t * m + o) * k + i] = (after - before) / step[t * k + s];
      }
    }
  // [mu*_1..mu*_k, mu_1.., sigma_1..] of output o from the trajectories drawn.
  auto statistics = [&](std::size_t o, const auto& drawn, std::size_t count) {
    std::vector<double> out(3 * k, std::nan(""));
    // sigma divides by count - 1, so a single trajectory gives no statistics.
    if (count < 2) return out;
    for (std::size_t i = 0; i < k; ++i) {
      // Effects of +3 and -3 give mu = 0 but mu* = 3 and sigma = 4.24, which shows an input whose
      // effects cancel in the mean.
      double absolute = 0.0, sum = 0.0;
      for (std::size_t c = 0; c < count; ++c) {
        const double e = effects[(drawn(c) * m + o) * k + i];
        absolute += std::fabs(e);
        sum += e;
      }
      const double mean = sum / static_cast<double>(count);
      double squares = 0.0;
      for (std::size_t c = 0; c < count; ++c) {
        const double d = effects[(drawn(c) * m + o) * k + i] - mean;
        squares += d * d;
      }
      out[i] = absolute / static_cast<double>(count);
      out[k + i] = mean;
      out[2 * k + i] = std::sqrt(squares / static_cast<double>(count - 1));
    }
    return out;
  };
  result.index.assign(m, std::vector<MorrisIndex>(k));
  for (std::size_t o = 0; o < m; ++o) {
    const std::vector<double> all = statistics(
        o, [&](std::size_t c) { return rows[c]; }, rows.size());
    const std::vector<double> at_n = statistics(
        o, [&](std::size_t c) { return first_n[c]; }, first_n.size());
    for (std::size_t i = 0; i < k; ++i) {
      MorrisIndex& s = result.index[o][i];
      s.mu_star = all[i];
      s.mu = all[k + i];
      s.sigma = all[2 * k + i];
      s.mu_star_at_n = at_n[i];
      s.sigma_at_n = at_n[2 * k + i];
    }
  }
  const std::size_t used = rows.size();
  const auto replicates = bootstrap(options.bootstrap, options, [&](Stream& stream) {
    std::vector<std::uint64_t> drawn(used);
    for (std::uint64_t& t : drawn)
      t = rows[stream.below(used)];
    // Each output adds 3k values, so output o starts at o * 3k, the offset used when the intervals
    // are formed below.
    std::vector<double> values;
    for (std::size_t o = 0; o < m; ++o) {
      const std::vector<double> s = statistics(
          o, [&](std::size_t c) { return drawn[c]; }, used);
      values.insert(values.end(), s.begin(), s.end());
    }
    return values;
  });
  for (std::size_t o = 0; o < m; ++o)
    for (std::size_t i = 0; i < k; ++i) {
      std::vector<double> mu_star, sigma;
      for (const std::vector<double>& rep : replicates) {
        mu_star.push_back(rep[o * 3 * k + i]);
        sigma.push_back(rep[o * 3 * k + 2 * k + i]);
      }
      result.index[o][i].mu_star_ci95 = interval_of(mu_star);
      result.index[o][i].sigma_ci95 = interval_of(sigma);
    }
  return result;
}

}  // namespace cb::sensitivity
