"""Ordering of version texts (MAJOR.MINOR.PATCH[-PRE][+BUILD], optional
leading "v") by Semantic Versioning precedence."""


def parse(text):
    """(major, minor, patch, pre) or None when the text is not a version."""
    if text.startswith("v"):
        text = text[1:]
    if text in ("", "dev"):
        return None
    text = text.split("+", 1)[0]
    core, _, pre = text.partition("-")
    parts = core.split(".", 2)
    if len(parts) < 3:
        return None
    try:
        nums = [int(p) for p in parts]
    except ValueError:
        return None
    return nums[0], nums[1], nums[2], pre


def _cmp(a, b):
    return (a > b) - (a < b)


def _cmp_pre(a, b):
    if a == b:
        return 0
    if a == "":
        return 1
    if b == "":
        return -1
    xs, ys = a.split("."), b.split(".")
    for x, y in zip(xs, ys):
        if x == y:
            continue
        xn, yn = x.isdigit(), y.isdigit()
        if xn and yn:
            c = _cmp(int(x), int(y))
            if c:
                return c
            continue
        if xn:
            return -1
        if yn:
            return 1
        return _cmp(x, y)
    return _cmp(len(xs), len(ys))


def less_than(a, b):
    """True only when both parse and a ranks below b."""
    pa, pb = parse(a), parse(b)
    if pa is None or pb is None:
        return False
    c = _cmp(pa[:3], pb[:3]) or _cmp_pre(pa[3], pb[3])
    return c < 0
