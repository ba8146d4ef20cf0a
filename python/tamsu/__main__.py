"""``python -m tamsu``: inspect a genotype source or read it into a NumPy file."""

from tamsu._cli import main

raise SystemExit(main())
