// vandrel: the floor of the benchmark: a plain loop of 128 KiB read and write calls that
// converts nothing. cat copies inside the kernel (copy_file_range), which no program that
// looks at the bytes can do; this loop costs what moving them through user space costs.
//   vandrel_copy_loop INPUT OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  static char block[128 * 1024];
  if (argc != 3) {
    std::fprintf(stderr, "usage: vandrel_copy_loop INPUT OUTPUT\n");
    return 2;
  }
  const int in = open(argv[1], O_RDONLY);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0) {
    std::perror("vandrel_copy_loop: open");
    return 1;
  }
  for (;;) {
    const ssize_t got = read(in, block, sizeof block);
    if (got < 0) {
      std::perror("vandrel_copy_loop: read");
      return 1;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = write(out, block + done, static_cast<size_t>(got - done));
      if (n < 0) {
        std::perror("vandrel_copy_loop: write");
        return 1;
      }
      done += n;
    }
  }
  return close(out) == 0 ? 0 : 1;
}
