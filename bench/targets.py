# vandrel: the bounds that bench/run.sh decides, in one place: the speed and memory targets
# that the project is held to (issue 27's, "At the copy limit on every shape of input"), and
# the rules by which a run of the benchmark counts. compare.py reads them from here and
# says, in the table it writes, whether each figure held or missed.

# The ratio of CPU time (user + system of the whole process, from wait4's rusage) to the
# plain copy loop's on the same file, the median of the per-pair ratios, at most:
#   (file, tool as compare.py names it, bound)
RATIO_BOUNDS = [
    ("lines.xml", "vandrel", 1.4),            # realistic XML, the default build
    ("lines.xml", "vandrel avx2", 1.7),       # realistic XML, built with -DVANDREL_STEPS=avx2
    ("lines.xml", "vandrel portable", 2.5),   # realistic XML, built with -DVANDREL_STEPS=portable
    ("short.xml", "vandrel", 1.6),            # short Cyrillic lines
    ("one-line.xml", "vandrel", 1.6),         # one 100 MiB line, from a file
]

# With --xml, the ratio of CPU time to the same build's default mode on the same file, the
# median of the per-pair ratios, at most: (file, tool, bound). The file is the realistic XML
# with characters that Windows-1251 lacks on every UNMAPPED_EVERY-th line (make_xml.py's
# --unmapped-every), which --xml writes as references.
XML_BOUNDS = [
    ("unmapped.xml", "vandrel --xml", 1.5),
]
UNMAPPED_EVERY = 4

# Peak resident memory of every vandrel build, in MiB, at most: 8, and 16 for the one line.
RSS_BOUNDS_MIB = {"lines.xml": 8, "short.xml": 8, "one-line.xml": 16, "unmapped.xml": 8}

# The rules of a run.
MIN_PAIRS = 15          # pairs of each tool with the copy loop, at least
SELF_CHECK = 0.04       # a run counts only where the copy loop against itself is 1.00 ± this
MOST_PREEMPTIONS = 100  # ... and the runs lost their processor to other local tasks at most
                        # this many times a second of their CPU time (a median over the block)
TRIES = 3               # a file whose self-check fails is measured again, this many times in all
NEAR = 0.05             # a figure this close to its bound, or closer, is measured again ...
NEAR_PAIRS = 31         # ... with this many pairs, and that figure decides
