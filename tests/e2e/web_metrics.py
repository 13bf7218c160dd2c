#!/usr/bin/python3
"""Asks `dravik web` for one URL as a monitoring system would and prints what came back as
JSON: the status, the headers that matter, the body, and, for the Prometheus text format,
its samples as prometheus_client's parser reads them ([name, labels, value] each).
With --event the URL is an event stream and its first event's data is the body."""
import argparse
import json
import sys
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--url', required=True)
    ap.add_argument('--authorization')
    ap.add_argument('--event', action='store_true')
    args = ap.parse_args()
    req = urllib.request.Request(args.url)
    if args.authorization is not None:
        req.add_header('Authorization', args.authorization)
    try:
        res = urllib.request.urlopen(req, timeout=20)
    except urllib.error.HTTPError as e:
        res = e
    out = {'status': res.status, 'content_type': res.headers.get('Content-Type', ''),
           'www_authenticate': res.headers.get('WWW-Authenticate', '')}
    if args.event and res.status == 200:
        data = []
        for raw in res:
            line = raw.decode('utf-8').rstrip('\r\n')
            if line.startswith('data: '):
                data.append(line[6:])
            elif not line and data:
                break
        out['body'] = '\n'.join(data)
    else:
        out['body'] = res.read().decode('utf-8')
    if res.status == 200 and out['content_type'].startswith('text/plain; version=0.0.4'):
        out['samples'] = [[s.name, s.labels, s.value]
                          for family in text_string_to_metric_families(out['body'])
                          for s in family.samples]
    json.dump(out, sys.stdout)
    return 0


if __name__ == '__main__':
    sys.exit(main())
