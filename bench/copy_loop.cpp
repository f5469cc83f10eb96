// vandrel: the floor of the benchmark: a plain loop of 128 KiB read and write calls that
// converts nothing. cat copies inside the kernel (copy_file_range), which no program that
// looks at the bytes can do; this loop costs what moving them through user space costs.
//   vandrel_copy_loop INPUT OUTPUT [OUTPUT_BYTES]
// With OUTPUT_BYTES it still reads the whole input, 128 KiB a call, but writes only that
// many bytes in all, spread over the input: after each read, as much of the block (one
// write call, or more where OUTPUT_BYTES is larger than the input) as brings the bytes
// written to OUTPUT_BYTES times the share of the input read so far. It is the floor for a
// tool whose output is that size: the same reads, a write call for each, and as many bytes
// written as the tool writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  static char block[128 * 1024];
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: vandrel_copy_loop INPUT OUTPUT [OUTPUT_BYTES]\n");
    return 2;
  }
  const int in = open(argv[1], O_RDONLY);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0) {
    std::perror("vandrel_copy_loop: open");
    return 1;
  }
  // The bytes to write, and the input's size that they are spread over; 0 for a plain copy.
  unsigned long long output_bytes = 0, input_bytes = 0;
  if (argc == 4) {
    char* end = nullptr;
    output_bytes = std::strtoull(argv[3], &end, 10);
    struct stat st;
    if (*argv[3] == '\0' || *end != '\0' || fstat(in, &st) != 0 || st.st_size <= 0) {
      std::fprintf(stderr, "vandrel_copy_loop: OUTPUT_BYTES needs a number and a regular input\n");
      return 2;
    }
    input_bytes = static_cast<unsigned long long>(st.st_size);
  }
  unsigned long long read_so_far = 0, written = 0;
  for (;;) {
    const ssize_t got = read(in, block, sizeof block);
    if (got < 0) {
      std::perror("vandrel_copy_loop: read");
      return 1;
    }
    if (got == 0) break;
    read_so_far += static_cast<unsigned long long>(got);
    unsigned long long share = static_cast<unsigned long long>(got);
    if (input_bytes != 0) {
      // What is due by now; the last read brings it to output_bytes, even past the size
      // that fstat gave.
      const unsigned long long due =
          read_so_far >= input_bytes
              ? output_bytes
              : static_cast<unsigned long long>(static_cast<long double>(output_bytes) *
                                                read_so_far / input_bytes);
      share = due > written ? due - written : 0;
    }
    for (unsigned long long done = 0; done < share;) {
      const unsigned long long left = share - done;
      const size_t want = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
      const ssize_t n = write(out, block + (input_bytes != 0 ? 0 : done), want);
      if (n < 0) {
        std::perror("vandrel_copy_loop: write");
        return 1;
      }
      done += static_cast<unsigned long long>(n);
    }
    written += share;
  }
  return close(out) == 0 ? 0 : 1;
}
