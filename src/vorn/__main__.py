from vorn.cli import main

raise SystemExit(main())
