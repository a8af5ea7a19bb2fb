"""Programs the tests run in a child interpreter (``python -m tests.scripts.NAME``),
where a crash, an allocation failure or a patched builtin type stays in the child."""
