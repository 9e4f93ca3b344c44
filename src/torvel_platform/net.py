"""HTTP(S) downloads of the host over the standard library."""

from __future__ import annotations

import urllib.request

USER_AGENT = "torvel"


def urlopen(url: str, timeout: float = 10):
    """Open ``url`` for reading; the response is a context manager whose
    ``read()`` gives the body as bytes.

    Only http and https addresses are opened. An HTTP error status raises
    ``urllib.error.HTTPError``; no connection or a time-out raises the
    ``URLError``/``OSError`` of the standard library; any other address raises
    ``ValueError``.
    """
    if not isinstance(url, str):
        raise TypeError(f"Argument 'url' has incorrect type (expected str, got {type(url).__name__})")
    scheme = url.split(":", 1)[0].lower() if ":" in url else ""
    if scheme not in ("http", "https"):
        raise ValueError(f"unsupported address {url!r}: only http and https are fetched")
    request = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
    return urllib.request.urlopen(request, timeout=timeout)
