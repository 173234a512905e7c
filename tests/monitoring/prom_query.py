#!/usr/bin/python3
"""Asks a Prometheus server's HTTP API, for the monitoring tests.

  prom_query.py URL EXPR            one line per series: {labels} value
  prom_query.py URL --rules         one line per rule group: name rules health
  prom_query.py URL --dashboard F   runs every query of Grafana dashboard F;
                                    one line per query the server refuses
"""
import json
import sys
import urllib.parse
import urllib.request


def get(base, path, **params):
    url = base + path + ("?" + urllib.parse.urlencode(params) if params else "")
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.load(r)
    except urllib.error.HTTPError as e:
        return json.load(e)


def query(base, expr):
    return get(base, "/api/v1/query", query=expr)


def main():
    base, what = sys.argv[1], sys.argv[2]
    if what == "--rules":
        for g in get(base, "/api/v1/rules")["data"]["groups"]:
            health = sorted({r["health"] for r in g["rules"]})
            print(g["name"], len(g["rules"]), ",".join(health))
        return 0
    if what == "--dashboard":
        dash = json.load(open(sys.argv[3]))
        exprs = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
        exprs += [a["expr"] for a in dash["annotations"]["list"] if "expr" in a]
        for v in dash["templating"]["list"]:
            q = v.get("query")
            if isinstance(q, dict) and q["query"].startswith("label_values("):
                # label_values(selector, label): the selector must be valid.
                exprs.append(q["query"][len("label_values("):].rsplit(",", 1)[0])
        for expr in exprs:
            e = expr.replace("$__rate_interval", "1m").replace("$instance", ".*").replace("$camera", ".*")
            r = query(base, e)
            if r.get("status") != "success":
                print("refused:", expr, "--", r.get("error"))
        print("queries:", len(exprs))
        return 0
    r = query(base, what)
    if r.get("status") != "success":
        print("error:", r.get("error"))
        return 1
    for s in r["data"]["result"]:
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(s["metric"].items()))
        print("{" + labels + "}", s["value"][1])
    return 0


sys.exit(main())
