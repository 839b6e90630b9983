// The viewer's map: the car marker with its heading and the car's trace, drawn with Leaflet
// over the tiles of the address the viewer passes (with the attribution it passes); without
// tiles, or where they cannot be loaded, on a plain background, and then a line says so.
// The viewer calls two functions: CarMarker(latitude, longitude, course, flag) for each position
// and ClearCarTrace() when another recording starts. The flag 'Y' (the first position after a
// clear and every fifth one after it) brings the car back to the middle of the view; with 'N' the
// view moves only when the car leaves it.
(function () {
  'use strict';

  var params = new URLSearchParams(window.location.search);
  var tileUrl = params.get('tiles') || '';
  var attribution = params.get('attribution') || '';

  var map = L.map('map', { attributionControl: false, zoomControl: true, keyboard: false })
    .setView([35.68, 139.76], 5);
  L.control.scale({ imperial: false, maxWidth: 140, position: 'bottomleft' }).addTo(map);

  // Leaflet takes attributions as markup: the text goes in as text.
  function asText(text) {
    var d = document.createElement('div');
    d.textContent = text;
    return d.innerHTML;
  }

  // One line over the map while the tiles cannot be loaded; the trace stays.
  var offlineLine = null;
  var offline = L.control({ position: 'bottomleft' });
  offline.onAdd = function () {
    offlineLine = L.DomUtil.create('div', 'tiles-offline');
    offlineLine.textContent = '地図を読み込めません（オフライン）';
    offlineLine.style.display = 'none';
    return offlineLine;
  };
  function showOffline(on) {
    if (offlineLine) offlineLine.style.display = on ? '' : 'none';
  }

  var state = { tileLoads: 0, tileErrors: 0 };
  if (/^https?:\/\//i.test(tileUrl)) {
    if (attribution !== '') {
      L.control.attribution({ prefix: false, position: 'bottomright' }).addAttribution(asText(attribution)).addTo(map);
      map.getContainer().classList.add('attributed');
    }
    offline.addTo(map);
    var tiles = L.tileLayer(tileUrl, { maxZoom: 19, crossOrigin: false });
    tiles.on('tileload', function () {
      state.tileLoads++;
      showOffline(false);
    });
    // A tile that does not come leaves the plain background where it would be.
    tiles.on('tileerror', function (e) {
      state.tileErrors++;
      if (e && e.tile) e.tile.style.visibility = 'hidden';
      showOffline(true);
    });
    tiles.addTo(map);
  }

  var trace = L.polyline([], { color: '#e0301e', weight: 3, opacity: 0.9, interactive: false }).addTo(map);
  var icon = L.divIcon({ className: 'car', html: '<div class="car-arrow"></div>',
                         iconSize: [22, 22], iconAnchor: [11, 11] });
  var marker = null;
  var placed = false;  // the view has been set on the car since the last clear
  var kMaxPoints = 200000;

  window.CarMarker = function (latitude, longitude, course, flag) {
    var lat = Number(latitude), lon = Number(longitude), deg = Number(course);
    if (!isFinite(lat) || !isFinite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180) return;
    if (!isFinite(deg)) deg = 0;
    var at = L.latLng(lat, lon);
    if (!marker) {
      marker = L.marker(at, { icon: icon, interactive: false, keyboard: false }).addTo(map);
    } else {
      marker.setLatLng(at);
    }
    var arrow = marker.getElement() && marker.getElement().firstChild;
    if (arrow) arrow.style.transform = 'rotate(' + deg + 'deg)';
    if (trace.getLatLngs().length < kMaxPoints) trace.addLatLng(at);
    if (!placed) {
      map.setView(at, 16, { animate: false });
      placed = true;
    } else if (flag === 'Y') {
      map.panTo(at, { animate: false });
    } else if (!map.getBounds().contains(at)) {
      map.panTo(at, { animate: false });
    }
  };

  window.ClearCarTrace = function () {
    trace.setLatLngs([]);
    if (marker) {
      map.removeLayer(marker);
      marker = null;
    }
    placed = false;
  };

  // What the page shows, for the viewer's tests.
  window.MapState = function () {
    var c = map.getCenter();
    return { points: trace.getLatLngs().length, marker: marker !== null, zoom: map.getZoom(),
             centre: [c.lat, c.lng], tileLoads: state.tileLoads, tileErrors: state.tileErrors,
             tiles: tileUrl !== '', offline: offlineLine !== null && offlineLine.style.display !== 'none',
             attribution: (document.querySelector('.leaflet-control-attribution') || {}).textContent || '' };
  };
})();
