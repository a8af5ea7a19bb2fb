from vorn.cli import main

raise SystemExit(main(prog="python -m vorn"))
