USE KEL
DECLARE @RUNID varchar(10)
DECLARE @Path varchar(100)

SET @RUNID = 'be'
SET @Path = '$(ScriptDir)\'

execute Do_Import_Kel_Csv_File_Memory @Path, 'be', 'memory1', 'memory', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'sbrk1', 'sbrk', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'queryevents1', 'queryevents', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'marker1', 'marker', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'freemem1', 'freemem', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'arena1', 'arena', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'arcs1', 'arcs', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'symbols1', 'symbols', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'flowdata1', 'flowdata', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'be', 'flow1', 'flow', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'process1', 'process', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'hashloc1', 'hashloc', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'malid1', 'malid', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'color1', 'color', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'queries1', 'queries', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'be', 'runs1', 'runs', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'objects1', 'objects', '1';
execute Do_Import_Kel_Csv_File @Path, 'be', 'functions1', 'functions', '1';
