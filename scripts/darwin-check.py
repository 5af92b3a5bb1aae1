#!/usr/bin/env python3
"""Type-checks, for macOS, every translation unit CMake would build there.
The parts, and what each proves, are in scripts/darwin_check/."""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from darwin_check.run import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
