nlnhbอออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออ
nhw  Top Players: nhy{{period:38}}nc  as of {{written:%Y-%m-%d %H:%M}}
nhbอออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออออ
nc #  Player                        Plays       Time  Favourite door
nhbฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤ
{{#players}}
nhy{{rank:>2}}  nhw{{name:28}} nhy{{plays:>6}} nhc{{time:>10}}  nc{{door:27}}
{{/players}}
{{^players}}
nc    No player to show yet.
{{/players}}
nhbฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤฤ
nc  nhy{{player_count}}nc players listed; nhy{{total}}nc plays in alln
