#pragma once

namespace zavrino::bench {

/// A benchmark's figures held against their targets. Each figure's line shows the verdict, and the
/// program exits non-zero once any missed, which is all `make bench` goes by.
class Targets {
  public:
    /// Notes whether a figure met its target; answers the word its line shows for that.
    const char* verdict(bool met) {
        missed_ = missed_ || !met;
        return met ? "met" : "MISSED";
    }
    /// What the program exits with.
    int exitStatus() const { return missed_ ? 1 : 0; }

  private:
    bool missed_ = false;
};

}  // namespace zavrino::bench
