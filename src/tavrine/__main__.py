import sys

from tavrine.cli import main

sys.exit(main())
