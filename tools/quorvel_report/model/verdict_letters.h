// A run's verdict letters, kept in memory and spilled to a file.
#ifndef QUORVEL_REPORT_VERDICT_LETTERS_H
#define QUORVEL_REPORT_VERDICT_LETTERS_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace quorvel_report
{

// Copies the bytes begin to end of from to out and leaves from at its end,
// where writes go on; false when one cannot be read or written.
bool copy_bytes(std::FILE *from, long begin, long end, std::FILE *out);

// A run's verdicts, a letter per sleep in order (P, F, U): the first few
// thousand in memory, the rest in a temporary file, so that a run of a
// million sleeps keeps a few KB of them.
class VerdictLetters
{
  public:
    void add(char letter);
    size_t size() const
    {
        return size_;
    }
    // Copies every letter to out; false with errno set when a letter
    // could not be kept or written.
    bool copy_to(std::FILE *out) const;
    std::string text() const;

  private:
    static constexpr size_t kInMemory = 4096;
    struct Close {
        void operator()(std::FILE *f) const
        {
            std::fclose(f);
        }
    };
    std::string recent_;                     // the letters since the last spill
    std::unique_ptr<std::FILE, Close> file_; // the letters before them
    size_t size_ = 0;
    int error_ = 0;
};

} // namespace quorvel_report

#endif
