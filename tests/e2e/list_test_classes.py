"""Prints the test classes of the given test files, one "module.Class" a line, for CMake to
register each class as a test of its own. Reads the source without importing it, so listing
needs none of the modules the tests use; a class counts when it derives from a TestCase,
directly or through another class of the same file."""
import ast
import os
import sys


def test_classes(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found = []
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        for base in node.bases:
            name = base.attr if isinstance(base, ast.Attribute) else getattr(base, "id", "")
            if name.endswith("TestCase") or name in found:
                found.append(node.name)
                break
    return found


def main(paths):
    for path in paths:
        module = os.path.splitext(os.path.basename(path))[0]
        classes = test_classes(path)
        if not classes:
            sys.exit("%s: no test class" % path)
        for name in classes:
            print("%s.%s" % (module, name))


if __name__ == "__main__":
    main(sys.argv[1:])
