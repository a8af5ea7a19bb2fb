"""vorn's test suite: a package, so that its modules and the reference models
import as ``tests.<name>`` from the project root (pytest puts the root on the
path for it), and no module is found by the name of another."""
