nlnhbอออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออ
nhw  Door Game Usage: nhy{{period:34}}nc  as of {{written:%Y-%m-%d %H:%M}}
nhbอออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออ
nc #  Door                            Plays Share      Time  Of the top door
nhbฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤ
{{#doors}}
nhy{{rank:>2}}  nhw{{name:30}} nhy{{count:>6}} nhg{{percent:>4}}% nhc{{time:>9}}  nhr{{topbar:20}}
{{/doors}}
nhbฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤ
nc  Total: nhy{{total}}nc plays of nhy{{door_count}}nc doors; played since nhy{{since}}n
