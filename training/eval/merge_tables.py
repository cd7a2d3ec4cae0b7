#!/usr/bin/python3
"""Prints one markdown table from several evaluate.py --json results (in the order given)."""
import json
import sys

import evaluate


def main():
    results = {}
    for path in sys.argv[1:]:
        for name, rows in json.load(open(path))["rows"].items():
            results[name] = evaluate.summary(rows)
    print(evaluate.table(results))


if __name__ == "__main__":
    main()
