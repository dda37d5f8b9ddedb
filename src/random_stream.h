// The random stream that tie-breaks share with R code.
//
// Tie-breaks draw from the generator's C-level state (unif_rand), which the
// random-number scope reads from .Random.seed on entry and writes back on
// exit. R code run in between (a scoring function, or a search nested in
// one) starts from .Random.seed and leaves its state there, while the C-level
// state may be left anywhere: a seed helper that calls set.seed() and then
// puts the old .Random.seed back leaves the very same object in place and the
// C-level state on its own stream. So the search
// - writes its draws to .Random.seed before R code runs, and
// - after R code ran, reads the state from .Random.seed again before its next
//   draw, and at its end, so that the scope's write-back keeps what R code
//   left.
// Tie-breaks, the scoring function's draws and nested searches then form
// exactly the sequence a loop in R makes. Reads and writes run under unwind
// protection: a malformed .Random.seed raises an R error, which must not
// jump over C++ frames.
#ifndef VELTRIM_RANDOM_STREAM_H
#define VELTRIM_RANDOM_STREAM_H

#include <Rcpp.h>
#include <R_ext/Random.h>

struct RandomStream {
  bool drew = false;   // the C-level state is ahead of .Random.seed
  bool stale = true;   // .Random.seed may be ahead of the C-level state
};

// GetRNGstate(), when .Random.seed exists.
void readRandomState();
// PutRNGstate().
void writeRandomState();

inline void writeDrawsBeforeRCode(RandomStream& stream) {
  if (stream.drew) {
    writeRandomState();
    stream.drew = false;
  }
  stream.stale = true;
}

// One uniform number in [0, 1) for a tie-break.
inline double drawTieBreak(RandomStream& stream) {
  if (stream.stale) {
    readRandomState();
    stream.stale = false;
  }
  stream.drew = true;
  return unif_rand();
}

// Leaves R's state as the draws and R code left it, for the scope to write.
inline void finishRandomStream(RandomStream& stream) {
  if (stream.drew) {
    writeRandomState();
    stream.drew = false;
  } else if (stream.stale) {
    readRandomState();
    stream.stale = false;
  }
}

#endif
