"""The pod log line rules written with Python's re: the reference that
parse_str is held to (tests/oracle/pod_logs_oracle.py) and the baseline of
bench/pod_logs_parse_python.py."""
import re

ANSI_ESCAPE = re.compile(r'\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~])')
DEPLOY_TOOL_LINE = re.compile(r'(.*?Z) (.*?Z) ([A-Z]{3})\s+(.*)')
LEVEL_WORD_LINE = re.compile(r'(.*Z) ([A-Z]+):* (.*)')
DATE_START = re.compile(r'(^\d{4}\-\d{2}\-\d{2}.*Z) ')
LEVEL_KEY = re.compile(r'level=(\w+)', re.IGNORECASE)
MSG_KEY = re.compile(r'msg="(.+?)"')
ERROR_KEY = re.compile(r'error="(.*)"')


def parse_str(block):
    results = []
    time = msg = level = ""
    for line in block.split("\n"):
        line = ANSI_ESCAPE.sub("", line)
        m = DEPLOY_TOOL_LINE.search(line)
        if m:
            time = m.group(1)
            msg = m.group(4)
            level = "ERROR" if m.group(3) == "ERR" else "DEBUG"
            if level == "ERROR":
                e = ERROR_KEY.search(msg)
                if e:
                    msg = e.group(1)
            results.append((level, msg, f"{time} {level} {msg}"))
            continue
        m = LEVEL_WORD_LINE.search(line)
        if m:
            results.append((m.group(2), m.group(3), f"{m.group(1)} {m.group(2)} {m.group(3)}"))
            continue
        m = DATE_START.search(line)
        if m:
            time = m.group(1)
        m = LEVEL_KEY.search(line)
        level = m.group(1).upper() if m else "DEBUG"
        if level == "INFO":
            level = "DEBUG"
        m = MSG_KEY.search(line)
        if m:
            msg = m.group(1)
            results.append((level, msg, f"{time} {level} {msg}"))
        else:
            results.append((level, line, line))
    return results
