"""Checks a debug-message configuration key in a briskplat hive file against the table of
its 43 settings: every value there, with its registry type and default, and nothing else.

    check_debugcfg.py HIVE KEY       prints "43 values" or the differences (status 1)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "support"))
import hive  # noqa: E402

B, L, S = 3, 4, 1
TABLE = [
    ("MessagesEnabled", B, 0), ("DataModelInitMessagesEnabled", B, 1), ("TracingEnabled", B, 1),
    ("ShowMsgBoxOnThrow", B, 1), ("MaintainSIDWCDescription", B, 1), ("AlwaysReadConfig", B, 0),
    ("SeverityLevelFilter", L, 4), ("WhichOutputOrder", L, 0), ("MaxMessageWidth", L, 0),
    ("ShowFileName", B, 0), ("MinFilenameWidth", L, 24), ("MaxFilenameWidth", L, 24),
    ("ShowLineNumber", B, 0), ("ShowMethod", B, 0), ("MinMethodWidth", L, 40), ("MaxMethodWidth", L, 40),
    ("ShowDate", B, 0), ("ShowTime", B, 0), ("ShowProcessId", B, 0), ("ShowProcessName", B, 0),
    ("ShowModule", B, 0), ("ShowCategories", B, 0), ("BeepOnError", B, 0), ("HighLightErrors", B, 0),
    ("UseOutputDebugString", B, 0), ("UseLogFile", B, 0), ("LogFileName", S, ""), ("UseMessageBox", B, 0),
    ("UseYDebugPad", B, 0), ("AllCategoriesRequired", B, 0), ("IncludedMsgCategories", S, ""),
    ("ExcludedMsgCategories", S, ""), ("ShowContext", B, 0), ("ShowComputerName", B, 0),
    ("CapValEnableValidation", B, 1), ("CapValShowMessageBox", B, 0), ("CapValIncludeReportInMessageBox", B, 1),
    ("CapValPrinterInLogFileName", B, 1), ("CapValAllowLogFileOverwrite", B, 1),
    ("CapValWriteReportToLogFile", B, 0), ("CapValReportLogFileName", S, ""),
    ("CapValDefWriteReportToLogFile", B, 0), ("CapValDefReportLogFileName", S, ""),
]


def expected_bytes(kind, default):
    if kind == B:
        return bytes([default])
    if kind == L:
        return default.to_bytes(4, "little")
    return default.encode("utf-16-le")


def main():
    keys = hive.parse(sys.argv[1])
    wanted = sys.argv[2].lower()
    found = [v for k, v in keys.items() if k.lower() == wanted]
    if len(found) != 1:
        print("key %s not found once" % sys.argv[2])
        return 1
    values = {name: (kind, bytes.fromhex(data)) for name, kind, data in found[0] if name != "@security"}
    problems = []
    for name, kind, default in TABLE:
        if name not in values:
            problems.append("missing " + name)
        elif values[name] != (kind, expected_bytes(kind, default)):
            problems.append("%s is %r" % (name, values[name]))
    extra = set(values) - {row[0] for row in TABLE}
    problems += ["extra " + name for name in sorted(extra)]
    if problems:
        print("\n".join(problems))
        return 1
    print("%d values" % len(values))
    return 0


if __name__ == "__main__":
    sys.exit(main())
